#!/usr/bin/env bash
# A card of 100,000 small real photographs (quarrix-many-photos: the photo album's camera JPEGs at
# 400 x 300 or less, each marked and encoded so that no two are alike; 4 KiB clusters from sector
# 2048), page cache warm:
#   - the scan saved by default (files and report), with --no-report, and --list: wall time, peak
#     memory and bytes copied per card byte, best of RUNS, on every core and on 2 (taskset -c 0,1);
#     the report's own time is the difference of the first two, and its size is given;
#   - the report written alone for 100,000 files (bench_report BM_WriteReport/100000);
#   - the window's list filled as a scan fills it (bench_gallery BM_FillTheList), offscreen.
# Usage: bench/many_photos.sh [BUILD_DIR] [COUNT] [RUNS]   (default build, 100000, 3)
set -euo pipefail
build="${1:-build}"
count="${2:-100000}"
runs="${3:-3}"
work="$build/bench"
card="$work/many-photos-$count.img"
out="$work/many-photos-out"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
[ -f "$card" ] || "$build/tests/quarrix-many-photos" "$card" "$count" > "$card.txt"
bytes=$(stat -c %s "$card")
cat "$card" >/dev/null
opts=(--start-sector 2048 --block-size 8 --entropy 1.0:8.0 --no-skip-corrupt --min-resolution 0)
echo "card: $count photos, $bytes bytes"
echo "| run | cores | best wall s | peak MB | copied per card byte | files |"
echo "|---|---|---|---|---|---|"
for where in all 2; do
  prefix=()
  [ "$where" = 2 ] && prefix=(taskset -c 0,1)
  for kind in saved no-report list; do
    args=(--output "$out")
    [ "$kind" = no-report ] && args=(--output "$out" --no-report)
    [ "$kind" = list ] && args=(--list)
    best="" rss=0 copied=0 files=0
    for _ in $(seq "$runs"); do
      rm -rf "$out"
      log="$work/many-photos.log"
      t0=$(date +%s.%N)
      "${prefix[@]}" /usr/bin/time -v "$cli" scan "$card" "${args[@]}" "${opts[@]}" --profile >"$work/many-photos.stdout" 2>"$log"
      t1=$(date +%s.%N)
      wall=$(echo "$t1 - $t0" | bc)
      if [ -z "$best" ] || [ "$(echo "$wall < $best" | bc)" = 1 ]; then best=$wall; fi
      rss=$(grep -o 'Maximum resident set size (kbytes): [0-9]*' "$log" | grep -o '[0-9]*$')
      copied=$(grep -o 'bytes copied: [0-9]*' "$log" | grep -o '[0-9]*$')
      if [ "$kind" = list ]; then files=$(grep -c '^[0-9]' "$work/many-photos.stdout" || true); else files=$(find "$out" -name '*.JPG' | wc -l); fi
    done
    [ "$kind" = saved ] && report=$(stat -c %s "$out/report.xml")
    awk -v k="$kind" -v w="$where" -v b="$best" -v m="$rss" -v c="$copied" -v n="$bytes" -v f="$files" \
      'BEGIN { printf "| %s | %s | %.2f | %.0f | %.2f | %d |\n", k, w, b, m / 1024, c / n, f }'
  done
done
echo "report.xml of the saved scan: ${report:-0} bytes"
"$build/bench/bench_report" --benchmark_filter='BM_WriteReport/100000' 2>/dev/null | grep BM_ || true
if [ -x "$build/bench/bench_gallery" ]; then
  QT_QPA_PLATFORM=offscreen timeout 3600 "$build/bench/bench_gallery" --benchmark_filter="BM_FillTheList/(1000|3000|10000)/" 2>/dev/null | grep BM_ || true
fi
