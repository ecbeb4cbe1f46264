#!/usr/bin/env bash
# Whole scans of a photo-dense card of real photographs (quarrix-photo-card: Debian's wallpapers and a
# photo album's pictures over and over, 32 KiB clusters), page cache warm, every file saved:
#   - wall time, throughput, bytes read / card size and peak memory with 1, 2, 4, 8 and all threads,
#     and with 2 cores (taskset -c 0,1);
#   - PhotoRec (Debian's testdisk, JPEG only, whole card) on the same card in the same run, as a peer;
#   - the card read through a source throttled to 90 MB/s, against the time one read of it takes;
#   - the scan as saved by default (files and report) against the `--list` scan, best of three, on
#     every core and on 2;
# and bytes copied / card size: what the scan copied between its own buffers (chunks out of the
# spans read ahead, files handed to the decode workers).
# Usage: bench/photo_card_scan.sh [BUILD_DIR] [CARD_MB]   (default build, 1600)
set -euo pipefail
build="${1:-build}"
sizeMB="${2:-1600}"
work="$build/bench"
card="$work/photo-card-${sizeMB}m.img"
out="$work/photo-card-out"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
if [ ! -f "$card" ]; then
  "$build/tests/quarrix-photo-card" "$card" "$sizeMB" > "$card.txt"
fi
photos=$(wc -l < "$card.txt")
bytes=$(stat -c %s "$card")
cores=$(nproc)
# The card's geometry; real photographs run close to 8 bits a byte, and their scan data has runs of
# equal bytes that the strict walk would take for damage.
opts=(--start-sector 8192 --block-size 64 --entropy 1.0:8.0 --no-skip-corrupt)
cat "$card" >/dev/null  # warm the page cache

if ! command -v photorec >/dev/null && [ "$(id -u)" -eq 0 ]; then
  apt-get install -y -qq testdisk >/dev/null 2>&1 || true
fi

have_time=1
[ -x /usr/bin/time ] || have_time=0

# run LABEL PREFIX... -- ARGS: one scan; prints a table row.
run() {
  local label="$1"; shift
  local prefix=()
  while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
  shift
  rm -rf "$out"
  local log="$work/run.log"
  if [ "$have_time" = 1 ]; then
    "${prefix[@]}" /usr/bin/time -f 'rss %M' "$cli" scan "$card" --output "$out" "${opts[@]}" --profile "$@" >/dev/null 2>"$log" || true
  else
    "${prefix[@]}" "$cli" scan "$card" --output "$out" "${opts[@]}" --profile "$@" >/dev/null 2>"$log" || true
  fi
  local secs found read rss copied
  copied=$(grep -o 'bytes copied: [0-9]*' "$log" | tail -1 | cut -d' ' -f3)
  secs=$(grep -o ', [0-9.]* s, ' "$log" | tail -1 | tr -dc '0-9.')
  found=$(grep -o '[0-9]* files found' "$log" | tail -1 | cut -d' ' -f1)
  read=$(grep -o 'bytes read: [0-9]*' "$log" | tail -1 | cut -d' ' -f3)
  rss=$(grep -o '^rss [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  awk -v l="$label" -v s="$secs" -v b="$bytes" -v r="${read:-0}" -v m="${rss:-0}" -v f="$found" -v p="$photos" -v c="${copied:-0}" \
    'BEGIN { printf "| %-22s | %7.2f | %7.0f | %5.2f | %6.2f | %6.0f | %4d of %d |\n", l, s, b / 1e6 / s, r / b, c / b, m / 1024, f, p }'
  last_secs="$secs"
}

echo "photo card: $card, $((bytes / 1000000)) MB, $photos photos; $cores cores"
echo
echo "| quarrix-cli            |  wall s |    MB/s | read/card | copied/card | RSS MB | files |"
echo "|------------------------|---------|---------|-------|--------|--------|-------|"
for t in 1 2 4 8 "$cores"; do
  run "--threads $t" -- --threads "$t"
  [ "$t" = "$cores" ] && all_secs="$last_secs"
done
run "2 cores (taskset 0,1)" taskset -c 0,1 --
two_secs="$last_secs"

if command -v photorec >/dev/null; then
  # PhotoRec as a peer only: JPEG alone, the whole card, its files and log in a scratch folder.
  pr() {
    local dir
    dir="$(cd "$work" && pwd)/photorec-run"
    rm -rf "$dir"
    mkdir -p "$dir"
    local img
    img="$(cd "$(dirname "$card")" && pwd)/$(basename "$card")"
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$dir" && "$@" photorec /log /d "$dir/recup" /cmd "$img" fileopt,everything,disable,jpg,enable,wholespace,search \
      >"$dir/screen.txt" 2>&1 </dev/null) || true
    t1=$(date +%s.%N)
    # Its own count of the JPEGs it recovered, from its log.
    pr_found=$( (grep -ao 'jpg: [0-9]*/[0-9]* recovered' "$dir/photorec.log" || true) | tail -1 | cut -d' ' -f2 | cut -d/ -f1)
    pr_found=${pr_found:-0}
    pr_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    rm -rf "$dir"
  }
  echo
  pr
  awk -v s="$pr_secs" -v q="$all_secs" -v f="$pr_found" -v c="$cores" \
    'BEGIN { printf "PhotoRec (all cores free): %.2f s, %d JPEGs; quarrix-cli on %d threads is %.1f times as fast\n", s, f, c, s / q }'
  pr taskset -c 0,1
  awk -v s="$pr_secs" -v q="$two_secs" -v f="$pr_found" \
    'BEGIN { printf "PhotoRec (taskset 0,1):    %.2f s, %d JPEGs; quarrix-cli on 2 cores is %.1f times as fast\n", s, f, s / q }'
else
  echo
  echo "PhotoRec is not installed (Debian package testdisk): no peer figures"
fi

echo
echo "throttled source, 90 MB/s: one read of the card takes $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 90e6 }') s"
echo "| quarrix-cli            |  wall s |    MB/s | read/card | copied/card | RSS MB | files |"
echo "|------------------------|---------|---------|-------|--------|--------|-------|"
run "90 MB/s, $cores threads" -- --throttle 90
awk -v s="$last_secs" -v b="$bytes" 'BEGIN { printf "   %.0f %% of one read\n", 100 * s / (b / 90e6) }'
run "90 MB/s, 2 cores" taskset -c 0,1 -- --throttle 90
awk -v s="$last_secs" -v b="$bytes" 'BEGIN { printf "   %.0f %% of one read\n", 100 * s / (b / 90e6) }'

# best LABEL PREFIX... -- ARGS: the fastest of three runs (the machine may be shared), as a row.
best() {
  local label="$1"; shift
  local fastest=""
  for _ in 1 2 3; do
    run "$label" "$@" >/dev/null
    fastest=$(awk -v a="${fastest:-1e9}" -v b="$last_secs" 'BEGIN { print (b < a) ? b : a }')
  done
  last_secs="$fastest"
  echo "$label: $last_secs s (best of three)"
}
echo
echo "saved with the report (the default) against --list, on the geometry above"
for where in all 2; do
  prefix=()
  [ "$where" = 2 ] && prefix=(taskset -c 0,1)
  best "--list, $where cores" "${prefix[@]}" -- --list
  list_secs="$last_secs"
  best "saved + report, $where cores" "${prefix[@]}" --
  awk -v s="$last_secs" -v l="$list_secs" -v w="$where" 'BEGIN { printf "   %s cores: saved with the report takes %.2f x the --list scan\n", w, s / l }'
done
rm -rf "$out"
