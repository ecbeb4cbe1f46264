#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each; a crash or an out-of-bounds read
# fails the run.
set -euo pipefail
build=$1; seconds=${2:-60}
shopt -s nullglob
for t in "$build"/tests/fuzz_*; do
  [ -x "$t" ] || continue
  corpus=$(mktemp -d)
  echo "fuzzing $(basename "$t") for ${seconds}s"
  "$t" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
  rm -rf "$corpus"
done
