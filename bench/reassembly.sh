#!/usr/bin/env bash
# Fragment reassembly at the scale of a whole scan, page cache warm, on every core and on two:
#  - the fragmented fixture cards: the scan with --no-reassemble and at the defaults (reassembly on),
#    and what reassembly costs per fragmented photo on the card;
#  - a contiguous 1 GiB card of 40 photos: the whole-scan overhead of reassembly (target < 10 %);
#  - peak memory of each scan with reassembly.
# usage: bench/reassembly.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
work="$build/bench"
cards="$work/fragmented-cards"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
[ -f "$cards/fat32-camera.truth" ] || "$build/tests/quarrix-fragmented-card" "$cards" >/dev/null
contiguous="$work/card-1g.img"
[ -f "$contiguous" ] || "$build/tests/quarrix-bench-card" "$contiguous" 40 1024 >/dev/null

# Seconds and peak RSS (KiB) of one scan: "SECONDS KIB".
timed() {
  local out="$work/reassembly-out"
  rm -rf "$out"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" --output "$out" --no-report >/dev/null 2>&1 || true
  rm -rf "$out"
  cat "$work/time.txt"
}
# The best of five runs (the machine is shared).
best() {
  local b="" m=""
  for _ in 1 2 3 4 5; do
    read -r s k < <(timed "$@")
    if [ -z "$b" ] || awk "BEGIN{exit !($s < $b)}"; then b=$s; m=$k; fi
  done
  echo "$b $m"
}

for cores in all 2; do
  run=()
  [ "$cores" = 2 ] && run=(taskset -c 0,1)
  echo "== fragmented cards, $cores cores"
  printf '   %-22s %5s %9s %9s %12s %10s\n' card frag "off s" "on s" "per photo" "peak RSS"
  for truth in "$cards"/*.truth; do
    image="$cards/$(awk -F'\t' '$1=="card"{print $2}' "$truth")"
    layout=$(awk -F'\t' '$1=="layout"{print $2}' "$truth")
    geometry=()
    if [ "$layout" = raw ]; then
      geometry=(--start-sector "$(awk -F'\t' '$1=="start-sector"{print $2}' "$truth")"
                --block-size "$(awk -F'\t' '$1=="block-size"{print $2}' "$truth")")
    fi
    frag=$(awk -F'\t' '$1=="photo" && $4=="fragmented"' "$truth" | wc -l)
    cat "$image" >/dev/null
    read -r off _ < <(best "${run[@]}" "$cli" scan "$image" "${geometry[@]}" --entropy 1.0:8.0 --no-reassemble)
    read -r on rss < <(best "${run[@]}" "$cli" scan "$image" "${geometry[@]}" --entropy 1.0:8.0)
    per=$(awk "BEGIN{printf \"%.0f ms\", ($on - $off) * 1000 / ($frag > 0 ? $frag : 1)}")
    printf '   %-22s %5d %9.2f %9.2f %12s %7d MB\n' "$(basename "$image")" "$frag" "$off" "$on" "$per" $((rss / 1024))
  done
  echo "== contiguous 1 GiB card (40 photos), $cores cores"
  cat "$contiguous" >/dev/null
  read -r off rssOff < <(best "${run[@]}" "$cli" scan "$contiguous" --start-sector 8192 --block-size 64 --no-reassemble)
  read -r on rssOn < <(best "${run[@]}" "$cli" scan "$contiguous" --start-sector 8192 --block-size 64)
  awk "BEGIN{printf \"   --no-reassemble %.2f s, default (reassembly) %.2f s: overhead %+.1f %%; peak RSS %d MB / %d MB\n\", $off, $on, ($on - $off) * 100 / $off, $rssOff / 1024, $rssOn / 1024}"
done
