#!/usr/bin/env bash
# Recall on the fragmented fixture cards (three mixed cards at 4, 16 and 32 KiB blocks, a card laid
# out like the DFRWS 2006 carving challenge, a FAT32 card fragmented by its own file system): per
# scenario, how many fragmented photos come back pixel-exact, partial, wrong or not at all, and whether
# every contiguous photo comes back. --photorec adds PhotoRec (Debian's testdisk) as a peer column;
# it is installed here when missing and we are root, and only ever run, as a peer to compare against.
# --photorec-bf adds PhotoRec with its brute force (minutes per card).
# --seed N makes (once) and scans another set of cards: the same scenarios, other cuts and photos.
# usage: bench/recall.sh [BUILD_DIR] [--photorec] [--photorec-bf] [--remake] [--seed N] [quarrix-recall options...]
set -euo pipefail
build="${1:-build}"
shift || true
extra=()
remake=0
seed=1
while [ $# -gt 0 ]; do
  a="$1"
  shift
  case "$a" in
    --remake) remake=1 ;;
    --seed) seed="$1"; shift ;;
    --photorec|--photorec-bf)
      if ! command -v photorec >/dev/null && [ ! -x /usr/bin/photorec ]; then
        if [ "$(id -u)" -eq 0 ]; then
          DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends testdisk >/dev/null || true
        fi
      fi
      extra+=("$a") ;;
    *) extra+=("$a") ;;
  esac
done
cards="$build/bench/fragmented-cards"
[ "$seed" = 1 ] || cards="$cards-seed$seed"
if [ "$remake" = 1 ] || [ ! -f "$cards/fat32-camera.truth" ]; then
  rm -rf "$cards"
  "$build/tests/quarrix-fragmented-card" "$cards" --seed "$seed" >/dev/null
fi
# Without --config, quarrix-recall runs the defaults and --repair --gap-carving, each also with
# --reassemble when the command line offers it.
"$build/tests/quarrix-recall" "$cards" --cli "$build/app/quarrix-cli" "${extra[@]}"
