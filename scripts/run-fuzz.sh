#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build, sharing a total time among them (at least 10 s each), from
# its seeds in tests/fuzz/corpus/NAME/; a crash or an out-of-bounds read fails the run.
#   scripts/run-fuzz.sh BUILD [TOTAL_SECONDS]
set -euo pipefail
build=$1; total=${2:-300}
seeds=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz/corpus
shopt -s nullglob
targets=()
for t in "$build"/tests/fuzz_*; do [ -x "$t" ] && targets+=("$t"); done
[ ${#targets[@]} -gt 0 ] || { echo "run-fuzz: no fuzz targets in $build/tests" >&2; exit 1; }
each=$(( total / ${#targets[@]} )); [ "$each" -ge 10 ] || each=10
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  [ -d "$seeds/$name" ] && cp "$seeds/$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${each}s from $(ls "$corpus" | wc -l) seed(s)"
  "$t" -max_total_time="$each" -rss_limit_mb=4096 -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
  rm -rf "$corpus"
done
