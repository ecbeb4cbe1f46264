#!/usr/bin/env bash
# A dying card: a 2.2 GB FAT32 card of 40 real photographs behind a simulated card reader (one
# request at a time, 0.3 ms a request, 90 MB/s), 110 scattered bad sectors (10 inside photos) and one
# dead 2 MiB region in free space, every failing read costing 0.5 s and then 5 s. The reader's clock
# is advanced, not slept: "simulated" is what the scan would take on such a card, "wall" what the
# machine took. On every core and on 2 (taskset -c 0,1); first the same card without a bad sector.
# Usage: bench/dying_card.sh [BUILD_DIR] [SIZE_MB] [PHOTOS]   (default build, 2200, 40)
set -euo pipefail
build="${1:-build}"
sizeMB="${2:-2200}"
photos="${3:-40}"
tool="$build/tests/quarrix-dying-card"
work="$build/bench/dying-card"
for cores in all 2; do
  rm -rf "$work" && mkdir -p "$work"
  if [ "$cores" = all ]; then
    line=$("$tool" "$work" 0.5 "$sizeMB" "$photos" 0 0 0 0)
  else
    line=$(taskset -c 0,1 "$tool" "$work" 0.5 "$sizeMB" "$photos" 0 0 2 0)
  fi
  echo "healthy card, $cores cores, ${line#*: }"
done
for cost in 0.5 5; do
  for cores in all 2; do
    rm -rf "$work" && mkdir -p "$work"
    if [ "$cores" = all ]; then
      line=$("$tool" "$work" "$cost" "$sizeMB" "$photos" 110 10)
    else
      line=$(taskset -c 0,1 "$tool" "$work" "$cost" "$sizeMB" "$photos" 110 10 2)
    fi
    echo "dying card, $cores cores, $line"
  done
done
rm -rf "$work"
