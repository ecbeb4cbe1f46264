#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs bench_* in BUILD/bench, then the whole scan.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || status=1
done
echo
bash "$here/whole_scan.sh" "$build" || status=1
echo
bash "$here/report_scan.sh" "$build" || status=1
echo
# The recall table is the result; a lost or wrong photo there is a finding, not a broken benchmark.
bash "$here/recall.sh" "$build" || true
echo
bash "$here/reassembly.sh" "$build" || status=1
echo
echo "== photos whose start was overwritten: the default scan against --no-orphans"
bash "$here/orphans.sh" "$build" || status=1
echo
echo "== a scan with nothing set, against --no-reassemble, --list and PhotoRec on its defaults"
bash "$here/default_scan.sh" "$build" || status=1
echo
echo "== what a resumable session costs, and a resume"
bash "$here/resume_overhead.sh" "$build" || status=1
if [ -x "$build/app/quarrix" ]; then
  echo
  bash "$here/gui_scan.sh" "$build" 5 || status=1
fi
exit $status
