#!/usr/bin/env bash
# Fails when a production source includes a header its folder may not use. The folders stack
#   disk -> engine -> platform / report / override -> ui -> app
# and no include runs upward; inside the engine, the modules stack the same way. Qt stays in the
# window's folders, and the engine itself uses only disk/ and the standard library.
# Usage: scripts/check-layering.sh [SOURCE_DIR]   (tests/ and bench/ may include anything)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Which folders each folder may include, besides itself. "engine*" is every engine module.
read -r -d '' EDGES <<'EOF' || true
disk
engine             disk
engine/formats     engine disk
engine/jpeg        engine/formats engine disk
engine/reassembly  engine/jpeg engine/formats engine disk
engine/orphans     engine/reassembly engine/jpeg engine/formats engine disk
engine/scan        engine/orphans engine/reassembly engine/jpeg engine/formats engine disk
platform           engine* disk
report             engine* disk
override           engine* disk
ui                 platform report override engine* disk
app/cli            platform report override engine* disk
app/gui            ui platform report override engine* disk
EOF

# Includes we know break the stack today, each to be removed with the move that fixes it. An entry
# is "FILE HEADER"; one that no longer matches any include is reported, to be taken out.
read -r -d '' EXCEPTIONS <<'EOF' || true
# Reassembly and orphans re-read a photo through the scan's pass and publish what they rebuild through
# the scan's own publishing, which in turn hands failed walks to reassembly: one cycle, to be broken by a
# pass module below both and a publishing hook in the engine's context.
engine/reassembly/cluster_list.cpp engine/scan/chunk_read.h
engine/reassembly/reassembly_scan.cpp engine/scan/chunk_read.h
engine/reassembly/reassembly_scan.cpp engine/scan/candidate.h
engine/orphans/orphan_scan.cpp engine/scan/chunk_read.h
engine/orphans/orphan_scan.cpp engine/scan/candidate.h
# The shared types name a found file's provenance, which lives with the scan.
engine/host.h engine/scan/provenance.h
engine/scan_state.h engine/scan/provenance.h
# The reassembly budget asks the machine's memory size; belongs behind disk/ with the rest.
engine/reassembly/reassembly.cpp <unistd.h>
# Saving, the session and the card cache make files themselves; goes when output sits behind disk/.
engine/scan/card_cache.cpp <fcntl.h>
engine/scan/card_cache.cpp <unistd.h>
engine/scan/containers.cpp <fcntl.h>
engine/scan/containers.cpp <sys/stat.h>
engine/scan/containers.cpp <unistd.h>
engine/scan/original_path.cpp <sys/stat.h>
engine/scan/saving.cpp <dirent.h>
engine/scan/saving.cpp <fcntl.h>
engine/scan/saving.cpp <signal.h>
engine/scan/saving.cpp <sys/stat.h>
engine/scan/saving.cpp <unistd.h>
engine/scan/scan_session.cpp <dirent.h>
engine/scan/scan_session.cpp <fcntl.h>
engine/scan/scan_session.cpp <signal.h>
engine/scan/scan_session.cpp <sys/stat.h>
engine/scan/scan_session.cpp <unistd.h>
EOF

files=$(git ls-files -- disk engine platform report override ui app | grep -E '\.(h|cpp)$' || true)
[ -n "$files" ] || { echo "check-layering: no sources found" >&2; exit 1; }
# One grep over every source; awk judges each include against the tables.
# shellcheck disable=SC2086
grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' $files |
EDGES=$EDGES EXCEPTIONS=$EXCEPTIONS awk '
  function folder(path,   f) { f = path; sub(/\/[^\/]*$/, "", f); return f == path ? "." : f }
  function allowed(from, to,   list, n, i) {
    if (from == to) return 1
    n = split(allow[from], list, " ")
    for (i = 1; i <= n; i++) {
      if (list[i] == to) return 1
      if (list[i] == "engine*" && (to == "engine" || index(to, "engine/") == 1)) return 1
    }
    return 0
  }
  function fail(msg) { print msg > "/dev/stderr"; bad++ }
  BEGIN {
    n = split(ENVIRON["EDGES"], lines, "\n")
    for (i = 1; i <= n; i++) if (split(lines[i], w, " ") > 0) {
      known[w[1]] = 1; allow[w[1]] = ""
      for (j = 2; j in w; j++) allow[w[1]] = allow[w[1]] " " w[j]
    }
    n = split(ENVIRON["EXCEPTIONS"], lines, "\n")
    for (i = 1; i <= n; i++) if (lines[i] !~ /^#/ && split(lines[i], w, " ") == 2) excused[w[1] " " w[2]] = 0
  }
  {
    file = $0; sub(/:.*/, "", file)
    line = substr($0, length(file) + 2)
    if (!match(line, /[<"][^>"]*[>"]/)) next
    header = substr(line, RSTART, RLENGTH)
    from = folder(file)
    if (!(from in known)) { fail(file ": folder " from " is not in the layering table"); next }
    if (substr(header, 1, 1) == "\"") {
      inner = substr(header, 2, length(header) - 2)
      to = index(inner, "/") ? folder(inner) : from
      if (allowed(from, to)) next
      key = file " " inner
    } else {
      inner = substr(header, 2, length(header) - 2)
      # Qt belongs to the window; the engine keeps to the standard library.
      if (inner ~ /^Q/ && from != "ui" && from != "app/gui") key = file " " header
      else if (from ~ /^engine/ && inner !~ /^[a-z_0-9]+$/) key = file " " header
      else next
    }
    if (key in excused) { excused[key]++; next }
    fail(file ": " from " may not include " header)
  }
  END {
    for (key in excused) if (excused[key] == 0) print "check-layering: no longer needed, remove: " key
    if (bad) { printf "check-layering: %d include(s) outside the table\n", bad > "/dev/stderr"; exit 1 }
  }'
echo "check-layering: ok"
