#!/usr/bin/env bash
# What keeping a resumable session costs a whole command-line scan of the generated 1 GiB card (40
# photos, page cache warm): a session written once, every 3 s (the default), and at every progress
# point (every 500 blocks, each time waiting for the render checks in flight). Then the cost of a
# resume: the scan killed half-way and continued with --resume. Run with taskset to pin the cores.
set -euo pipefail
build="${1:-build}"
work="$build/bench"
card="$work/card-1g.img"
out="$work/resume-out"
mkdir -p "$work"
[ -f "$card" ] || "$build/tests/quarrix-bench-card" "$card" 40 1024 >/dev/null
cli="$build/app/quarrix-cli"
args=(--start-sector 8192 --block-size 64)
cat "$card" >/dev/null

best() {  # best of three wall-clock seconds of a scan with the given extra options
  local b=""
  for _ in 1 2 3; do
    rm -rf "$out"
    local s e
    s=$(date +%s.%N)
    "$cli" scan "$card" --output "$out" "${args[@]}" "$@" >/dev/null 2>&1 || true
    e=$(date +%s.%N)
    b=$(echo "$e - $s" | bc | awk -v b="$b" '{ print (b == "" || $1 < b) ? $1 : b }')
  done
  echo "$b"
}
mb=$(( $(stat -c %s "$card") / 1000000 ))
for mode in "once:--checkpoint-ms 100000000" "every 3 s (default):" "every 500 blocks:--checkpoint-ms 0"; do
  name="${mode%%:*}"; opts="${mode#*:}"
  t=$(best $opts)
  printf '   session %-22s %6.2f s  %6.0f MB/s\n' "$name" "$t" "$(echo "$mb / $t" | bc -l)"
done

# Killed once its session lists 20 files, then resumed: the files must match a whole run's.
rm -rf "$out" "$out.whole"
"$cli" scan "$card" --output "$out.whole" "${args[@]}" >/dev/null 2>&1
"$cli" scan "$card" --output "$out" "${args[@]}" --checkpoint-ms 200 >/dev/null 2>&1 &
pid=$!
while kill -0 $pid 2>/dev/null; do
  n=$(grep -c '^file ' "$out/quarrix.session" 2>/dev/null || true)
  [ "${n:-0}" -ge 20 ] && { kill -9 $pid; break; }
  sleep 0.05
done
wait $pid 2>/dev/null || true
reached=$(awk '/^reached/ {print $2 / 10000}' "$out/quarrix.session")
blocks=$(awk '/^geometry/ {print int($5 / 10000)}' "$out/quarrix.session")
before=$(find "$out" -name '*.JPG' | wc -l)
s=$(date +%s.%N)
"$cli" scan "$card" --output "$out" "${args[@]}" --resume >/dev/null 2>&1
e=$(date +%s.%N)
after=$(find "$out" -name '*.JPG' | wc -l)
same=$(diff -rq --exclude='report*.xml' "$out" "$out.whole" >/dev/null && echo "identical to" || echo "DIFFERENT from")
printf '   killed at block %s of %s with %s files written; resumed in %.2f s to %s files, %s a whole run\n' \
  "$reached" "$blocks" \
  "$before" "$(echo "$e - $s" | bc)" "$after" "$same"
