#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it with the committed .clang-format.
#   scripts/check-format.sh               the files named in scripts/formatted-files.txt
#   scripts/check-format.sh --all         every tracked source
#   scripts/check-format.sh --base REF    the sources changed since REF (e.g. main)
#   scripts/check-format.sh FILE...       those files
# scripts/formatted-files.txt holds one path a line; a line "--all" there makes the default every
# tracked source, which is how the check is switched on for the whole tree once it is formatted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$CLANG_FORMAT" >/dev/null || { echo "check-format: $CLANG_FORMAT not found" >&2; exit 1; }

sources() { git ls-files -- '*.cpp' '*.h' '*.hpp' | grep -v '^tests/fuzz/corpus/' || true; }
mode=${1:-}
if [ -z "$mode" ] && grep -qx -- '--all' scripts/formatted-files.txt 2>/dev/null; then mode=--all; fi
case "$mode" in
  --all) files=$(sources) ;;
  --base) files=$(git diff --name-only --diff-filter=d "${2:?--base needs a ref}"... -- '*.cpp' '*.h' '*.hpp') ;;
  "") files=$(grep -v -e '^#' -e '^$' scripts/formatted-files.txt 2>/dev/null || true) ;;
  *) files="$*" ;;
esac

bad=0; count=0
for f in $files; do
  [ -f "$f" ] || { echo "check-format: $f: no such file" >&2; bad=$((bad + 1)); continue; }
  count=$((count + 1))
  if ! "$CLANG_FORMAT" --dry-run --Werror "$f" 2>/dev/null; then
    echo "check-format: $f differs (run: $CLANG_FORMAT -i $f)" >&2
    bad=$((bad + 1))
  fi
done
[ "$bad" -eq 0 ] || { echo "check-format: $bad of $count file(s) not formatted" >&2; exit 1; }
echo "check-format: $count file(s) formatted"
