#!/usr/bin/env bash
# A dying card: a 2.2 GB FAT32 card of 40 real photographs behind a simulated card reader (one
# request at a time, 0.3 ms a request, 90 MB/s), 110 scattered bad sectors (10 inside photos) and one
# dead 2 MiB region in free space, every failing read costing 0.5 s and then 5 s. The reader's clock
# is advanced, not slept: "simulated" is what the scan would take on such a card, "wall" what the
# machine took. Two readers: one that hands over the bytes before a failing sector (stop), one that
# fails the whole request as a block device does (whole); scanned directly, with --thorough, and
# through --cache-card. On every core and on 2 (taskset -c 0,1); first the same card without a bad
# sector. The target: simulated time at most 1.25 x (one read + one failing read per bad area).
# Usage: bench/dying_card.sh [BUILD_DIR] [SIZE_MB] [PHOTOS]   (default build, 2200, 40)
set -euo pipefail
build="${1:-build}"
sizeMB="${2:-2200}"
photos="${3:-40}"
tool="$build/tests/quarrix-dying-card"
work="$build/bench/dying-card"
run() {  # cores, then the tool's arguments after the folder
  local cores="$1"
  shift
  rm -rf "$work" && mkdir -p "$work"
  if [ "$cores" = all ]; then
    "$tool" "$work" "$@"
  else
    taskset -c 0,1 "$tool" "$work" "$@"
  fi
}
for cores in all 2; do
  threads=0
  [ "$cores" = all ] || threads=2
  line=$(run "$cores" 0.5 "$sizeMB" "$photos" 0 0 "$threads" 0)
  echo "healthy card, $cores cores, ${line#*: }"
done
printf '%-6s %-10s %-5s %-6s %10s %8s %8s %9s %9s %10s\n' reader mode cost cores simulated bound1.25 failing requests exact damaged
for reader in stop whole; do
  for mode in direct thorough cache-card; do
    for cost in 0.5 5; do
      for cores in all 2; do
        threads=0
        [ "$cores" = all ] || threads=2
        line=$(run "$cores" "$cost" "$sizeMB" "$photos" 110 10 "$threads" 4096 "$reader" "$mode")
        sim=$(sed -E 's/.*simulated ([0-9.]+) s.*/\1/' <<<"$line")
        b15=$(sed -E 's/.*\(bound ([0-9.]+) s;.*/\1/' <<<"$line")
        failing=$(sed -E 's/.* ([0-9]+) failing reads.*/\1/' <<<"$line")
        requests=$(sed -E 's/.* ([0-9]+) requests.*/\1/' <<<"$line")
        exact=$(sed -E 's/.*photos exact ([0-9]+\/[0-9]+) untouched.*/\1/' <<<"$line")
        damaged=$(sed -E 's/.* ([0-9]+\/[0-9]+) touched saved.*/\1/' <<<"$line")
        bound=$(awk -v b="$b15" 'BEGIN { printf "%.1f", b * 1.25 / 1.5 }')
        printf '%-6s %-10s %-5s %-6s %10s %9s %8s %9s %9s %10s\n' "$reader" "$mode" "$cost" "$cores" "$sim" "$bound" \
          "$failing" "$requests" "$exact" "$damaged"
      done
    done
  done
done
rm -rf "$work"
