#!/usr/bin/env bash
# The entropy window's upper bound, 8.0 against 7.9: time and photos found by a default scan and by a
# deep scan of cards of real photographs with 16, 32, 64 (FAT16) and 128 KiB (exFAT) clusters, on every
# core and on two. The figures chose the deep default (7.0 to 8.0).
set -euo pipefail
build="${1:-build}"
count="${2:-40}"
work="$build/bench/deep-entropy"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
printf '%-8s %-6s %-6s %-10s %9s %12s\n' cluster cores mode window seconds found
for kib in 16 32 64 128; do
  card="$work/real-$kib.img"
  starts="$work/starts-$kib.txt"
  if [ ! -s "$starts" ] || [ ! -f "$card" ]; then
    rm -f "$card"
    "$build/tests/quarrix-real-card" "$card" "$kib" "$count" >"$starts"
  fi
  n=$(wc -l <"$starts")
  cat "$card" >/dev/null  # warm the page cache
  for cores in all 2; do
    run=()
    [ "$cores" = 2 ] && run=(taskset -c 0,1)
    for mode in default deep; do
      for window in "$([ $mode = deep ] && echo 7.0 || echo 1.0):7.9" "$([ $mode = deep ] && echo 7.0 || echo 1.0):8.0"; do
        opts=(--entropy "$window")
        [ "$mode" = deep ] && opts+=(--deep)
        start=$(date +%s.%N)
        "${run[@]}" "$cli" scan "$card" --list "${opts[@]}" 2>/dev/null | sort -u >"$work/list.txt"
        end=$(date +%s.%N)
        found=$(sort -u "$starts" | comm -12 - "$work/list.txt" | wc -l)
        printf '%-8s %-6s %-6s %-10s %9.2f %7d of %d\n' "${kib}K" "$cores" "$mode" "$window" \
          "$(awk "BEGIN { print $end - $start }")" "$found" "$n"
      done
    done
  done
done
