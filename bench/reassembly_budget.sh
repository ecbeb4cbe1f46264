#!/usr/bin/env bash
# Reassembly's budgets at scale: peak memory and wall time of the bare scan on cards of 100, 1,000 and
# 5,000 broken real headers (and the card of 50 headers claiming 65535 x 65535), on every core and on
# two, against the same scans with --no-reassemble.
# usage: bench/reassembly_budget.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
work="$build/bench/budget"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
[ -f "$work/huge.img" ] || "$build/tests/quarrix-budget-card" "$work/huge.img" huge 50 >/dev/null
for n in 100 1000 5000; do
  [ -f "$work/many-$n.img" ] || "$build/tests/quarrix-budget-card" "$work/many-$n.img" many "$n" >/dev/null
done
timed() {
  rm -rf "$work/out"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" --output "$work/out" --no-report >/dev/null 2>&1 || true
  rm -rf "$work/out"
  cat "$work/time.txt"
}
for cores in all 2; do
  run=()
  [ "$cores" = 2 ] && run=(taskset -c 0,1)
  echo "== $cores cores"
  printf '   %-12s %10s %12s %10s %12s\n' card "on s" "on peak MB" "off s" "off peak MB"
  for card in huge many-100 many-1000 many-5000; do
    read -r s k < <(timed "${run[@]}" "$cli" scan "$work/$card.img")
    read -r os ok < <(timed "${run[@]}" "$cli" scan "$work/$card.img" --no-reassemble)
    printf '   %-12s %10s %12d %10s %12d\n' "$card" "$s" $((k / 1024)) "$os" $((ok / 1024))
  done
done
