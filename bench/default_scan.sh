#!/usr/bin/env bash
# What a scan with nothing set costs, on a photo-dense card of real photographs (quarrix-photo-card:
# raw, 32 KiB clusters from sector 8192, no boot record), page cache warm:
#   - `scan CARD --output DIR` and nothing else; the same with --no-reassemble (when the option exists);
#     --list (nothing saved); the same scan with the geometry given (--start-sector/--block-size), for
#     a figure while the bare command cannot find the geometry itself;
#   - PhotoRec (Debian's testdisk) on its own defaults (every file type, whole card), as a peer;
# each on every core and on 2 (taskset -c 0,1): wall time, throughput, peak memory (/usr/bin/time -v)
# and what each brings back: JPEG files written, and those with a side over 640 px (for --list, the
# start sectors listed).
# On a machine shared with other work single runs vary widely: RUNS runs of each row keep the best.
# Usage: bench/default_scan.sh [BUILD_DIR] [CARD_MB] [RUNS]   (default build, 1600, 1)
set -euo pipefail
build="${1:-build}"
sizeMB="${2:-1600}"
runs="${3:-1}"
work="$build/bench"
card="$work/photo-card-${sizeMB}m.img"
out="$work/default-scan-out"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
if [ ! -f "$card" ]; then
  "$build/tests/quarrix-photo-card" "$card" "$sizeMB" > "$card.txt"
fi
photos=$(grep -c '^[0-9]' "$card.txt" || true)
bytes=$(stat -c %s "$card")
cores=$(nproc)
cat "$card" >/dev/null  # warm the page cache

if ! command -v photorec >/dev/null && [ "$(id -u)" -eq 0 ]; then
  apt-get install -y -qq testdisk >/dev/null 2>&1 || true
fi
if [ ! -x /usr/bin/time ] && [ "$(id -u)" -eq 0 ]; then
  apt-get install -y -qq time >/dev/null 2>&1 || true
fi
timer=()
[ -x /usr/bin/time ] && timer=(/usr/bin/time -v)

have_no_reassemble=0
"$cli" scan --help 2>&1 | grep -q -- '--no-reassemble' && have_no_reassemble=1

# JPEG files below a folder, and of those the ones with a side over 640 pixels (photos, not the
# thumbnails and previews a carver may write beside them), as "FILES PHOTOS".
count_photos() {
  local files=0 big=0 dims
  while IFS= read -r -d '' f; do
    files=$((files + 1))
    dims=$(file -b "$f" | grep -o ', [0-9]*x[0-9]*,' | tail -1 | tr -dc '0-9x')
    [ -n "$dims" ] && { [ "${dims%x*}" -gt 640 ] || [ "${dims#*x}" -gt 640 ]; } && big=$((big + 1))
  done < <(find "$1" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -print0 2>/dev/null || true)
  echo "$files $big"
}

# row LABEL CORES KIND -- COMMAND...: runs the command (KIND says how to count what it brought back)
# and prints a table row.
row() {
  local label="$1" where="$2" kind="$3"
  shift 4
  local prefix=()
  [ "$where" = 2 ] && prefix=(taskset -c 0,1)
  local log="$work/default-scan.log" stdout="$work/default-scan.stdout"
  local t0 t1 code=0 best="" a b
  for _ in $(seq "$runs"); do
    rm -rf "$out"
    [ "$kind" = photorec ] && mkdir -p "$out"
    code=0
    a=$(date +%s.%N)
    "${prefix[@]}" "${timer[@]}" "$@" >"$stdout" 2>"$log" </dev/null || code=$?
    b=$(date +%s.%N)
    if [ -z "$best" ] || [ "$(echo "$b - $a < $best" | bc)" = 1 ]; then best=$(echo "$b - $a" | bc); t0=$a; t1=$b; fi
  done
  local rss found files
  rss=$( (grep -o 'Maximum resident set size (kbytes): [0-9]*' "$log" || true) | tail -1 | grep -o '[0-9]*$' || true)
  if [ "$kind" = list ]; then
    found=$(grep -c '^[0-9]' "$stdout" || true)
    files=-
  else
    read -r files found < <(count_photos "$out")
  fi
  awk -v l="$label" -v c="$where" -v e="$code" -v a="$t0" -v b="$t1" -v n="$bytes" -v m="${rss:-0}" -v f="$found" -v p="$photos" -v j="$files" \
    'BEGIN { s = b - a; printf "| %-26s | %-5s | %4d | %7.2f | %7.0f | %7.0f | %5s | %5d of %d |\n", l, c, e, s, n / 1e6 / s, m / 1024, j, f, p }'
  if [ "$code" -ne 0 ] && [ "$kind" != photorec ]; then
    echo "|   said: $( (grep 'quarrix-cli:' "$log" || true) | tail -1 | cut -c1-100)"
  fi
}

echo "photo card: $card, $((bytes / 1000000)) MB, $photos photos; $cores cores"
echo
echo "| run                        | cores | exit |  wall s |    MB/s | peak MB | JPEGs | photos (side > 640 px) |"
echo "|----------------------------|-------|------|---------|---------|---------|-------|------------------------|"
for where in all 2; do
  row "scan --output" "$where" save -- "$cli" scan "$card" --output "$out"
  if [ "$have_no_reassemble" = 1 ]; then
    row "scan --no-reassemble" "$where" save -- "$cli" scan "$card" --output "$out" --no-reassemble
  else
    echo "| scan --no-reassemble       | $where | (no such option in this build) |"
  fi
  row "scan --list" "$where" list -- "$cli" scan "$card" --list
  row "scan, geometry given" "$where" save -- "$cli" scan "$card" --output "$out" --start-sector 8192 --block-size 64
  if command -v photorec >/dev/null; then
    img="$(cd "$(dirname "$card")" && pwd)/$(basename "$card")"
    abs_out="$(cd "$work" && pwd)/$(basename "$out")"
    # Its defaults: every file type it knows, the whole card; its log and files in the scratch folder.
    row "PhotoRec, its defaults" "$where" photorec -- bash -c 'cd "$1" && exec photorec /log /d "$1/recup" /cmd "$2" search' \
      _ "$abs_out" "$img"
  fi
done
command -v photorec >/dev/null || echo "PhotoRec is not installed (Debian package testdisk): no peer rows"
rm -rf "$out" "$work/default-scan.log" "$work/default-scan.stdout"
