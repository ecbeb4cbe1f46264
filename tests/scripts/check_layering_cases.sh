#!/usr/bin/env bash
# The layering check on a small tree per case: each case is a file, one include line, and whether
# the check must pass.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layering.sh
cases=(
  "disk/a.cpp|#include \"disk/b.h\"|pass"
  "disk/a.cpp|#include \"engine/engine.h\"|fail"
  "engine/jpeg/a.cpp|#include \"engine/formats/format.h\"|pass"
  "engine/jpeg/a.cpp|#include \"engine/scan/containers.h\"|fail"
  "engine/formats/a.cpp|#include \"engine/jpeg/x.h\"|fail"
  "engine/scan/a.cpp|#include <vector>|pass"
  "engine/scan/a.cpp|#include <sys/mman.h>|fail"
  "engine/scan/saving.cpp|#include <unistd.h>|pass"
  "report/a.cpp|#include <QString>|fail"
  "ui/a.cpp|#include <QString>|pass"
  "ui/a.cpp|#include \"app/cli/commands.h\"|fail"
  "app/cli/a.cpp|#include \"ui/main_window.h\"|fail"
  "app/gui/a.cpp|#include \"ui/main_window.h\"|pass"
  "platform/a.cpp|#include \"report/json.h\"|fail"
  "engine/newmodule/a.cpp|#include <vector>|fail"
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$c"
  tree=$(mktemp -d)
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$tree/$file"
  git -C "$tree" init -q && git -C "$tree" add -A
  if bash "$script" "$tree" >/dev/null 2>&1; then got=pass; else got=fail; fi
  [ "$got" = "$want" ] || { echo "FAIL: $file with '$line': check said $got, expected $want"; failures=$((failures + 1)); }
  rm -rf "$tree"
done
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} layering cases agree"
exit $((failures > 0))
