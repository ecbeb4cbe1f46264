#!/usr/bin/env bash
# What orphan recovery (photos whose start was overwritten) costs: the scan with nothing set against
# the same scan with --no-orphans, on the photo-dense card (quarrix-photo-card: no orphans, 32 KiB
# clusters from sector 8192) and on the orphan card (quarrix-orphan-card, COPIES times over: six
# orphans a copy, 8 KiB blocks from sector 0), every core and 2 (taskset -c 0,1), page cache warm.
# Prints wall time, throughput and the files and orphans brought back; the ratio of the default to
# --no-orphans on the dense card is the cost on a card without orphans (target: at most 1.1).
# On a machine shared with other work single runs vary widely: RUNS runs of each row keep the best.
# Usage: bench/orphans.sh [BUILD_DIR] [DENSE_MB] [COPIES] [RUNS]   (default build, 800, 20, 3)
set -euo pipefail
build="${1:-build}"
denseMB="${2:-800}"
copies="${3:-20}"
runs="${4:-3}"
work="$build/bench"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
dense="$work/photo-card-${denseMB}m.img"
orphan="$work/orphan-card-${copies}x.img"
[ -f "$dense" ] || "$build/tests/quarrix-photo-card" "$dense" "$denseMB" >"$dense.txt"
[ -f "$orphan" ] || "$build/tests/quarrix-orphan-card" "$orphan" "$copies" >"$orphan.txt"
out="$work/orphans-out"

# row LABEL CORES CARD GEOMETRY OPTIONS: the best of RUNS scans; prints seconds, MB/s, files, orphans.
row() {
  local label="$1" where="$2" card="$3" geometry="$4" options="$5"
  local prefix=()
  [ "$where" = 2 ] && prefix=(taskset -c 0,1)
  local best="" a b t files orphans
  cat "$card" >/dev/null
  for _ in $(seq "$runs"); do
    rm -rf "$out"
    a=$(date +%s.%N)
    # shellcheck disable=SC2086
    "${prefix[@]}" "$cli" scan "$card" $geometry $options --json -o "$out" >"$work/orphans.json" 2>"$work/orphans.log" </dev/null
    b=$(date +%s.%N)
    t=$(echo "$b - $a" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  files=$(grep -c '^{' "$work/orphans.json" || true)
  orphans=$(grep -c '"orphan":true' "$work/orphans.json" || true)
  awk -v l="$label" -v c="$where" -v t="$best" -v n="$(stat -c %s "$card")" -v f="$files" -v o="$orphans" \
    'BEGIN { printf "%-44s %5s %8.2f s %8.1f MB/s %6d files %4d orphans\n", l, c, t, n / 1048576 / t, f, o }'
  echo "$best"
}

cores=$(nproc)
echo "card                                         cores     time     throughput    files  orphans"
for where in "$cores" 2; do
  d1=$(row "dense card, default" "$where" "$dense" "" "" | tee /dev/stderr | tail -1)
  d2=$(row "dense card, --no-orphans" "$where" "$dense" "" "--no-orphans" | tee /dev/stderr | tail -1)
  o1=$(row "orphan card, default" "$where" "$orphan" "--start-sector 0 --block-size 16" "" | tee /dev/stderr | tail -1)
  o2=$(row "orphan card, --no-orphans" "$where" "$orphan" "--start-sector 0 --block-size 16" "--no-orphans" | tee /dev/stderr | tail -1)
  awk -v a="$d1" -v b="$d2" -v c="$o1" -v d="$o2" -v w="$where" \
    'BEGIN { printf "%s cores: default / --no-orphans: dense card %.3f (target <= 1.1), orphan card %.3f\n", w, a / b, c / d }'
done 2>&1 | grep -v '^[0-9.]*$'
