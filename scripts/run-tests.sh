#!/usr/bin/env bash
# Runs the CTest suite of a build and ends with the tests that skipped, counted and named, so a skip
# is seen rather than passing as a success. QUARRIX_FAIL_ON_SKIP=1 turns any skip into a failure.
# Tests that fail in the parallel run are run once more, one at a time: a few window-layout and
# signal-timing tests are sensitive to a loaded machine. Those that pass alone are named at the end,
# so a flaky test is seen, not hidden; QUARRIX_NO_RERUN=1 makes the first failure final.
#   scripts/run-tests.sh BUILD [JOBS] [more ctest arguments]
set -uo pipefail
build=$1; jobs=${2:-$(nproc)}; shift $(( $# >= 2 ? 2 : 1 ))
out=$(mktemp); trap 'rm -f "$out"' EXIT
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
log=$build/Testing/Temporary/LastTest.log
# CTest marks a GoogleTest skip and a script's exit 77 as "(Skipped)"; a Qt test's QSKIP passes, so
# its "SKIP   :" lines are read from the log.
skips=$( { grep -E '^[[:space:]]*[0-9]+ - .*\(Skipped\)' "$out" | sed -E 's/^[[:space:]]*[0-9]+ - //'
           [ -f "$log" ] && grep -E '^SKIP   : ' "$log" | sed -E 's/^SKIP   : //; s/[[:space:]]+$//'; } | sort -u)
count=$(printf '%s' "$skips" | grep -c . || true)
echo
if [ "$count" -gt 0 ]; then
  echo "$count test(s) skipped:"
  printf '  %s\n' "$skips" | sed 's/^  $//'
  if [ "${QUARRIX_FAIL_ON_SKIP:-0}" = 1 ] && [ "$status" -eq 0 ]; then
    echo "QUARRIX_FAIL_ON_SKIP=1: a skipped test fails the run" >&2
    status=1
  fi
else
  echo "no test skipped"
fi
if [ "$status" -ne 0 ] && [ "${QUARRIX_NO_RERUN:-0}" != 1 ]; then
  failed=$(sed -n '/The following tests FAILED:/,$p' "$out" | grep -E '^[[:space:]]*[0-9]+ - ' |
           sed -E 's/^[[:space:]]*[0-9]+ - //; s/ \([A-Za-z]+\)$//' | grep -v '(Skipped)' || true)
  if [ -n "$failed" ]; then
    echo
    echo "run once more, one at a time: $(printf '%s ' $failed)"
    regex=$(printf '%s\n' $failed | sed 's/[][\.^$*+?(){}|]/\\&/g; s/.*/^&$/' | paste -sd'|')
    if ctest --test-dir "$build" --output-on-failure -j 1 --timeout 900 -R "$regex"; then
      echo "passed when run alone (flaky under load): $(printf '%s ' $failed)"
      status=0
    fi
  fi
fi
exit "$status"
