#!/usr/bin/env bash
# Recall on the fragmented fixture cards (three mixed cards at 4, 16 and 32 KiB blocks, a card laid
# out like the DFRWS 2006 carving challenge, a FAT32 card fragmented by its own file system): per
# scenario, how many fragmented photos come back pixel-exact, partial, wrong or not at all, and whether
# every contiguous photo comes back. --photorec adds PhotoRec (Debian's testdisk) as a peer column;
# it is installed here when missing and we are root, and only ever run, as a peer to compare against.
# --photorec-bf adds PhotoRec with its brute force (minutes per card).
# usage: bench/recall.sh [BUILD_DIR] [--photorec] [--photorec-bf] [--remake] [quarrix-recall options...]
set -euo pipefail
build="${1:-build}"
shift || true
cards="$build/bench/fragmented-cards"
extra=()
remake=0
for a in "$@"; do
  case "$a" in
    --remake) remake=1 ;;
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
if [ "$remake" = 1 ] || [ ! -f "$cards/fat32-camera.truth" ]; then
  rm -rf "$cards"
  "$build/tests/quarrix-fragmented-card" "$cards"
fi
# Without --config, quarrix-recall runs the defaults and --repair --gap-carving, each also with
# --reassemble when the command line offers it.
"$build/tests/quarrix-recall" "$cards" --cli "$build/app/quarrix-cli" "${extra[@]}"
