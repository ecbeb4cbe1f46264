#!/usr/bin/env bash
# Makes a sample camera card (BUILD/demo/sample-card.img) and recovers its photos with quarrix-cli
# into BUILD/demo/recovered/. With --card-only it stops after making the card.
set -euo pipefail
build="${1:-build}"
card_only=false
[ "${2:-}" = "--card-only" ] && card_only=true
demo="$build/demo"
mkdir -p "$demo"
card="$demo/sample-card.img"
out="$demo/recovered"

echo "== Making a sample card"
"$build/tests/quarrix-sample-card" "$card"
$card_only && exit 0

echo
echo "== What quarrix-cli finds on it"
"$build/app/quarrix-cli" info "$card"

echo
echo "== Recovering (no geometry given: it comes from the card's boot sector)"
rm -rf "$out"
rc=0
"$build/app/quarrix-cli" scan "$card" --output "$out" || rc=$?

echo
count=$(find "$out" -maxdepth 1 -name '*.JPG' | wc -l)
echo "== $count photo(s) written to $out/ (each named after the sector where it starts):"
ls -l "$out"
cat <<'TXT'

Notes: deleted photos come back too, as they still lie in the card's clusters, and so does the
progressive one (sector 17499), every scan of it followed to its end. The 640x480 photo falls under
the default minimum resolution; add --min-resolution 0 to take it as well.
TXT

# The whole card: real photographs, a camera RAW, phone photos and videos. It needs the photos from
# Debian's archive (fetched once) and heif-enc and ffmpeg; without them the demo ends above.
whole="$demo/whole-card"
if QUARRIX_BUILD_DIR="$PWD/$build" QUARRIX_SOURCE_DIR="$PWD" "$build/tests/quarrix-whole-card" "$whole" > "$whole.txt" 2>/dev/null; then
  echo
  echo "== A card as a camera and a phone leave it (JPEG, CR2, HEIC, AVIF, MP4, MOV; two deleted):"
  head -n -1 "$whole.txt" | awk -F'\t' '{printf "   sector %-6s %-4s %9s bytes  %s %s\n", $1, $2, $3, $4, $5}'
  rm -rf "$whole/recovered"
  "$build/app/quarrix-cli" scan "$whole/whole-card.img" --output "$whole/recovered" || rc=$?
  ls -l "$whole/recovered"
  echo "   (with --original-names the files come back under the card's own names)"
fi
exit $rc
