#!/usr/bin/env bash
# The window's scan of the sample card against the command line's scan of the same card, warm page
# cache, offscreen. Target: the window takes at most 1.2 times as long.
#   bench/gui_scan.sh BUILD [RUNS]
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-5}
CARD_DIR=$(mktemp -d)
trap 'rm -rf "$CARD_DIR"' EXIT
CARD=$CARD_DIR/sample-card.img
"$BUILD/tests/quarrix-sample-card" "$CARD" > /dev/null
cat "$CARD" > /dev/null  # warm the page cache

best() { sort -n | head -1; }
gui=()
cli=()
for _ in $(seq "$RUNS"); do
  gui+=("$(QT_QPA_PLATFORM=offscreen "$BUILD/app/quarrix" --bench-scan "$CARD" 2>/dev/null |
           sed -n 's/^gui scan: \([0-9.]*\) s.*/\1/p')")
  # The command line's own figure for its scan, like the window's: process start-up is left out of both.
  cli+=("$("$BUILD/app/quarrix-cli" scan "$CARD" --list 2>&1 >/dev/null |
           sed -n 's/.* failed, \([0-9.]*\) s,.*/\1/p' | tail -1)")
done
g=$(printf '%s\n' "${gui[@]}" | best)
c=$(printf '%s\n' "${cli[@]}" | best)
ratio=$(echo "$g / $c" | bc -l)
printf 'sample card scan, best of %d: window %.3f s, command line %.3f s, ratio %.2f (target <= 1.20)\n' \
  "$RUNS" "$g" "$c" "$ratio"
