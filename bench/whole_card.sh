#!/usr/bin/env bash
# What the other kinds of file cost a scan with nothing set: a FAT32 card (32 KiB clusters) of real
# photographs, once with JPEGs alone and once with the same JPEGs and camera RAW files, HEIC and AVIF
# photos and MP4/MOV videos made from them; `scan CARD --output DIR` on each, on every core and on 2
# (taskset -c 0,1), and PhotoRec (Debian's testdisk, its defaults) on the mixed card. Page cache warm;
# wall time, peak memory (/usr/bin/time -v), files saved by kind, and for the mixed card how many of
# the RAW, HEIF and video files came back byte for byte. The mixed card is scanned once more without
# the sensor-data and frame checks (LibRaw, FFmpeg; QUARRIX_DATA_CHECKS=0) to give what they cost:
# the target is at most 1.3x the time without them.
# Usage: bench/whole_card.sh [BUILD_DIR] [JPEGS]   (default build, 150)
set -euo pipefail
build="${1:-build}"
jpegs="${2:-150}"
work="$build/bench/whole-card"
cli="$build/app/quarrix-cli"
mkdir -p "$work/files"
export QUARRIX_BUILD_DIR="$PWD/$build" QUARRIX_SOURCE_DIR="$PWD"
photos=$(bash scripts/fetch-photos.sh "$build/test-cache/photos")
if ! command -v photorec >/dev/null && [ "$(id -u)" -eq 0 ]; then
  apt-get install -y -qq testdisk >/dev/null 2>&1 || true
fi

# The photographs: distinct files between 300 KB and 6 MB, largest first.
mapfile -t pool < <(find "$photos" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -size +300k -size -6M -printf '%s %p\n' |
                    sort -rn | awk '!seen[$1]++ {print $2}' | head -n "$jpegs")
cr2=$(find "$photos" -name '*.CR2' | head -n 1)
f="$work/files"
rm -f "$f"/*
i=0
for p in "${pool[@]}"; do i=$((i + 1)); cp "$p" "$(printf '%s/IMG_%04d.JPG' "$f" "$i")"; done
mkdir -p "$work/mixed"
rm -f "$work/mixed"/*
cp "$f"/*.JPG "$work/mixed/"
for k in 1 2 3 4 5; do
  [ -n "$cr2" ] && cp "$cr2" "$work/mixed/RAW_000$k.CR2" && printf '%s' "$k" | dd of="$work/mixed/RAW_000$k.CR2" bs=1 seek=$(( $(stat -c %s "$cr2") - 1 )) conv=notrunc status=none
  src="${pool[$k]}"
  heif-enc -q 50 -o "$work/mixed/PHONE_$k.HEIC" "$src" >/dev/null 2>&1 || true
  heif-enc -A -q 50 -o "$work/mixed/PHONE_$k.AVIF" "$src" >/dev/null 2>&1 || true
  ffmpeg -nostdin -loglevel error -y -loop 1 -i "$src" -t 4 -r 25 -vf scale=1280:-2 -c:v libx264 -pix_fmt yuv420p "$work/mixed/CLIP_$k.MP4"
  ffmpeg -nostdin -loglevel error -y -loop 1 -i "$src" -t 4 -r 25 -vf scale=1280:-2 -c:v libx264 -pix_fmt yuv420p -f mov "$work/mixed/CLIP_$k.MOV"
done

make_card() {  # folder image
  local size
  size=$(( $(du -sm "$1" | cut -f1) * 105 / 100 + 64 ))
  # FAT32 with 32 KiB clusters, as cameras format cards, needs at least 65,525 of them.
  [ "$size" -lt 2100 ] && size=2100
  rm -f "$2"
  mkfs.vfat -F 32 -s 64 -C "$2" $((size * 1024)) >/dev/null
  MTOOLS_SKIP_CHECK=1 mmd -i "$2" ::DCIM
  MTOOLS_SKIP_CHECK=1 mcopy -i "$2" "$1"/* ::DCIM/
}
make_card "$f" "$work/jpeg-only.img"
make_card "$work/mixed" "$work/mixed.img"

run() {  # label image cores...
  local label=$1 img=$2; shift 2
  rm -rf "$work/out"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" /usr/bin/time -v "$cli" scan "$img" --output "$work/out" >/dev/null 2>"$work/time.txt" || true
  t1=$(date +%s.%N)
  local peak
  peak=$(awk -F: '/Maximum resident/ {printf "%d", $2/1024}' "$work/time.txt")
  local cpu
  cpu=$(awk -F: '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$work/time.txt")
  local counts
  counts=$(find "$work/out" -maxdepth 1 -type f -name ' *' | sed 's/.*\.//' | sort | uniq -c | awk '{printf "%s %s, ", $1, $2}')
  last_time=$(echo "$t1 - $t0" | bc)
  printf '%-28s %7.2f s %6s MB %7s s CPU   %s\n' "$label" "$last_time" "$peak" "$cpu" "${counts%, }"
}

cat "$work/jpeg-only.img" "$work/mixed.img" >/dev/null
echo "cards: jpeg-only $(du -m "$work/jpeg-only.img" | cut -f1) MB ($(ls "$f" | wc -l) JPEGs); mixed $(du -m "$work/mixed.img" | cut -f1) MB ($(ls "$work/mixed" | wc -l) files)"
for cores in all 2; do
  if [ "$cores" = all ]; then pin=(); else pin=(taskset -c 0,1); fi
  run "jpeg-only, $cores cores" "$work/jpeg-only.img" "${pin[@]}"
  QUARRIX_DATA_CHECKS=0 run "mixed, no data checks, $cores" "$work/mixed.img" "${pin[@]}"
  without=$last_time
  run "mixed, $cores cores" "$work/mixed.img" "${pin[@]}"
  echo "    sensor-data and frame checks: $(echo "scale=2; $last_time / $without" | bc)x the time without them (target <= 1.3x)"
  # Byte-for-byte: every non-JPEG original has a saved file of the same digest.
  exact=0 total=0
  declare -A have=()
  while read -r sum _; do have[$sum]=1; done < <(sha256sum "$work/out"/* 2>/dev/null)
  for o in "$work/mixed"/*; do
    case "$o" in *.JPG) continue ;; esac
    total=$((total + 1))
    sum=$(sha256sum "$o" | cut -d' ' -f1)
    [ -n "${have[$sum]:-}" ] && exact=$((exact + 1))
  done
  unset have
  echo "    mixed card, $cores cores: RAW/HEIF/video back byte for byte: $exact/$total"
done
if command -v photorec >/dev/null; then
  rm -rf "$work/p"
  mkdir -p "$work/p"
  abs=$(realpath "$work")
  t0=$(date +%s.%N)
  (cd "$abs/p" && timeout 1200 photorec /log /d "$abs/p/recup" /cmd "$abs/mixed.img" search >/dev/null 2>&1) || true
  t1=$(date +%s.%N)
  declare -A have=()
  while read -r sum _; do have[$sum]=1; done < <(find "$work/p" -type f -path '*recup*' -exec sha256sum {} +)
  exact=0 total=0
  for o in "$work/mixed"/*; do
    case "$o" in *.JPG) continue ;; esac
    total=$((total + 1))
    [ -n "${have[$(sha256sum "$o" | cut -d' ' -f1)]:-}" ] && exact=$((exact + 1))
  done
  printf '%-28s %7.2f s   %s files; RAW/HEIF/video byte for byte: %s/%s\n' "PhotoRec, mixed" "$(echo "$t1 - $t0" | bc)" \
    "$(find "$work/p" -type f -path '*recup*' | wc -l)" "$exact" "$total"
fi
