#!/usr/bin/env bash
# Runs chosen test programs of a sanitizer build side by side, each with the environment ctest gives
# it, and fails on the first program that fails or on any sanitizer report. A skip fails too: a
# threaded path that did not run was not checked.
#   scripts/run-sanitized.sh BUILD JOBS TEST...
set -uo pipefail
build=$(cd "$1" && pwd); jobs=$2; shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
export QUARRIX_CLI=$build/app/quarrix-cli QUARRIX_TOOLS_DIR=$build/tests QUARRIX_BUILD_DIR=$build \
       QUARRIX_SOURCE_DIR=$src QT_QPA_PLATFORM=offscreen
# The photos come once per machine, not once per build tree.
export QUARRIX_PHOTO_CACHE=${QUARRIX_PHOTO_CACHE:-$src/build/test-cache/photos}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$src/tests/lsan.supp:print_suppressions=0}
logs=$(mktemp -d); trap 'rm -rf "$logs"' EXIT
run() {
  local t=$1 start=$SECONDS
  "$build/tests/$t" --gtest_brief=1 >"$logs/$t" 2>&1
  local rc=$?
  if [ $rc -eq 0 ] && grep -qE 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:' "$logs/$t"; then rc=1; fi
  if [ $rc -eq 0 ] && grep -qE '^\[  SKIPPED \] [A-Za-z]' "$logs/$t"; then rc=1; echo "$t skipped tests:"; fi
  if [ $rc -ne 0 ]; then tail -n 60 "$logs/$t"; echo "FAILED $t"; return 1; fi
  echo "ok $t ($((SECONDS - start)) s)"
}
export -f run; export build logs
printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'run {}'
