#!/usr/bin/env bash
# scripts/run-tests.sh over a small CTest tree: one test passes, one skips by its exit code, one is a
# Qt test whose QSKIP passes. Both skips must be counted and named, and QUARRIX_FAIL_ON_SKIP=1 must
# turn them into a failed run.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/run-tests.sh
tree=$(mktemp -d); trap 'rm -rf "$tree"' EXIT
cat >"$tree/CTestTestfile.cmake" <<'CT'
add_test(passes sh -c "exit 0")
add_test(skips_by_code sh -c "exit 77")
set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(qt_skip sh -c "echo 'SKIP   : WindowTest::photos() real photos not reachable'")
CT
fail() { echo "FAIL: $*"; exit 1; }
out=$(bash "$script" "$tree" 2 2>&1) || fail "a run with skips only failed: $out"
grep -q '^2 test(s) skipped:' <<<"$out" || fail "skips not counted: $out"
grep -q 'skips_by_code' <<<"$out" || fail "the exit-77 skip is not named: $out"
grep -q 'WindowTest::photos() real photos not reachable' <<<"$out" || fail "the QSKIP is not named: $out"
QUARRIX_FAIL_ON_SKIP=1 bash "$script" "$tree" 2 >/dev/null 2>&1 && fail "QUARRIX_FAIL_ON_SKIP=1 let skips pass"
echo "skips counted, named, and failed on request"
