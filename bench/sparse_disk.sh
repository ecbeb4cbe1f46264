#!/usr/bin/env bash
# A large sparse disk image, mostly holes, with real photographs at its start, in its middle and at its
# end (three each, 32 KiB aligned), scanned by the bare command (`scan IMAGE --output DIR`):
#   - wall time, peak memory (/usr/bin/time -v), bytes read (--profile), files saved;
#   - the progress line in the first seconds (the command run under `script`, so it sees a terminal);
#   - the largest the session file grew to while the scan ran, and the report's size;
# on every core and on 2 (taskset -c 0,1). The image takes no room beyond its photos.
# Usage: bench/sparse_disk.sh [BUILD_DIR] [SIZE]   (default build, 1T)
set -euo pipefail
build="${1:-build}"
size="${2:-1T}"
work="$build/bench"
img="$work/sparse-$size.img"
out="$work/sparse-out"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
photos=()
while IFS= read -r f; do photos+=("$f"); done < <(find "$build/test-cache/photos/x/usr/share/backgrounds/mate" -iname '*.jpg' -size -400k | sort | head -3)
[ "${#photos[@]}" -eq 3 ] || { echo "no cached photos: run scripts/fetch-photos.sh $build/test-cache/photos" >&2; exit 3; }

rm -f "$img"
truncate -s "$size" "$img"
bytes=$(stat -c %s "$img")
total=0
for p in "${photos[@]}"; do total=$((total + ($(stat -c %s "$p") + 32767) / 32768 * 32768 + 32768)); done
for from in 0 $((bytes / 2 / 32768 * 32768)) $((bytes - total - 32768)); do
  at=$from
  for p in "${photos[@]}"; do
    dd if="$p" of="$img" bs=32768 seek=$((at / 32768)) conv=notrunc status=none
    at=$((at + ($(stat -c %s "$p") + 32767) / 32768 * 32768 + 32768))
  done
done
echo "image: $bytes bytes, $(du -k "$img" | cut -f1) KiB stored, 9 photos"
echo "| cores | wall s | peak MB | bytes read | files | largest session B | report B |"
echo "|---|---|---|---|---|---|---|"
for where in all 2; do
  prefix=()
  [ "$where" = 2 ] && prefix=(taskset -c 0,1)
  rm -rf "$out"
  log="$work/sparse.log"
  "${prefix[@]}" /usr/bin/time -v "$cli" scan "$img" --output "$out" --profile >/dev/null 2>"$log" &
  pid=$!
  session=0
  while kill -0 "$pid" 2>/dev/null; do
    s=$(stat -c %s "$out/quarrix.session" 2>/dev/null || echo 0)
    [ "$s" -gt "$session" ] && session=$s
    sleep 0.2
  done
  wait "$pid" || true
  wall=$(grep -o 'Elapsed (wall clock) time (h:mm:ss or m:ss): .*' "$log" | awk '{print $NF}' | awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rss=$(grep -o 'Maximum resident set size (kbytes): [0-9]*' "$log" | grep -o '[0-9]*$')
  read_bytes=$(grep -o 'bytes read: [0-9]*' "$log" | grep -o '[0-9]*$')
  files=$(find "$out" -name '*.JPG' | wc -l)
  report=$(stat -c %s "$out/report.xml" 2>/dev/null || echo 0)
  echo "| $where | $wall | $((rss / 1024)) | $read_bytes | $files | $session | $report |"
done

# What a terminal shows in the first seconds: the progress line and the time left.
rm -rf "$out"
script -qfc "timeout 3 $cli scan $img --output $out" /dev/null 2>/dev/null | tr '\r' '\n' |
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' | grep 'Scanning' | sed -n '1p;$p' | sed 's/^/first 3 s: /' || true
rm -f "$img"
