#!/usr/bin/env bash
# Recall on the fragmented fixture cards (three mixed cards at 4, 16 and 32 KiB blocks, a card laid
# out like the DFRWS 2006 carving challenge, a FAT32 card fragmented by its own file system): per
# scenario, how many fragmented photos come back pixel-exact, partial, wrong or not at all, and whether
# every contiguous photo comes back. --photorec adds PhotoRec (Debian's testdisk) as a peer column;
# it is installed here when missing and we are root, and only ever run, as a peer to compare against.
# usage: bench/recall.sh [BUILD_DIR] [--photorec] [--remake] [quarrix-recall options...]
set -euo pipefail
build="${1:-build}"
shift || true
cards="$build/bench/fragmented-cards"
extra=()
remake=0
for a in "$@"; do
  case "$a" in
    --remake) remake=1 ;;
    --photorec)
      if ! command -v photorec >/dev/null && [ ! -x /usr/bin/photorec ]; then
        if [ "$(id -u)" -eq 0 ]; then
          DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends testdisk >/dev/null || true
        fi
      fi
      extra+=(--photorec) ;;
    *) extra+=("$a") ;;
  esac
done
if [ "$remake" = 1 ] || [ ! -f "$cards/fat32-camera.truth" ]; then
  rm -rf "$cards"
  "$build/tests/quarrix-fragmented-card" "$cards"
fi
# The entropy window opened to 8.0 lets every photo's first block be tested whatever the default, so
# that the table measures the walks and not the window.
if [ ${#extra[@]} -eq 0 ] || [ "${extra[*]}" = "--photorec" ]; then
  help="$("$build/app/quarrix-cli" scan --help)"
  configs=(--config "defaults=--entropy 1.0:8.0" --config "repair+gaps=--entropy 1.0:8.0 --repair --gap-carving")
  if grep -q -- --reassemble <<<"$help"; then
    configs+=(--config "reassemble=--entropy 1.0:8.0 --reassemble"
              --config "repair+gaps+reassemble=--entropy 1.0:8.0 --repair --gap-carving --reassemble")
  fi
  extra=("${configs[@]}" "${extra[@]}")
fi
"$build/tests/quarrix-recall" "$cards" --cli "$build/app/quarrix-cli" "${extra[@]}"
