#!/usr/bin/env bash
# The whole command-line scan of a generated 1 GiB card with 40 photos (up to 24 MP), page cache
# warm: throughput, where the time goes (--profile), and peak memory at the default settings.
set -euo pipefail
build="${1:-build}"
work="$build/bench"
card="$work/card-1g.img"
out="$work/whole-scan-out"
mkdir -p "$work"
if [ ! -f "$card" ]; then
  "$build/tests/quarrix-bench-card" "$card" 40 1024 >/dev/null
fi
cli="$build/app/quarrix-cli"
geometry=(--start-sector 8192 --block-size 64)

cat "$card" >/dev/null  # warm the page cache
rm -rf "$out"
echo "== whole scan with timing breakdown"
"$cli" scan "$card" --output "$out" "${geometry[@]}" --profile 2>&1 >/dev/null | grep -v 'Scan complete'
found=$(find "$out" -name '*.JPG' | wc -l)
echo "   files written: $found of 40"

rm -rf "$out"
echo "== peak memory at the default settings"
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v "$cli" scan "$card" --output "$out" "${geometry[@]}" 2>&1 >/dev/null |
    grep -E 'Maximum resident set size|Elapsed \(wall clock\)' | sed 's/^\s*/   /'
else
  echo "   /usr/bin/time is missing (package: time)"
fi
rm -rf "$out"
