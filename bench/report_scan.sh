#!/usr/bin/env bash
# What the report costs a whole scan: the 1 GiB bench card scanned with and without it, on every
# core and on two, page cache warm, median of five runs each.
set -euo pipefail
build="${1:-build}"
work="$build/bench"
card="$work/card-1g.img"
out="$work/report-scan-out"
mkdir -p "$work"
[ -f "$card" ] || "$build/tests/quarrix-bench-card" "$card" 40 1024 >/dev/null
cli="$build/app/quarrix-cli"
cat "$card" >/dev/null
median() { sort -n | sed -n 3p; }
for cores in all two; do
  pin=()
  [ "$cores" = two ] && pin=(taskset -c 0,1)
  for mode in report --no-report; do
    opt=()
    [ "$mode" = --no-report ] && opt=(--no-report)
    for _ in 1 2 3 4 5; do
      rm -rf "$out"
      s=$(date +%s%N)
      "${pin[@]}" "$cli" scan "$card" --output "$out" --start-sector 8192 --block-size 64 "${opt[@]}" >/dev/null 2>&1
      echo $((($(date +%s%N) - s) / 1000000))
    done | median | sed "s/^/   $cores cores, $mode: /;s/$/ ms/"
  done
done
rm -rf "$out"
