#!/usr/bin/env bash
# make-manpage.sh QUARRIX-CLI EXTRA.h2m OUT.1.gz: the manual page of quarrix-cli, made by help2man from
# the program's --help and --version, with one section per subcommand from its own --help, and the
# hand-written sections of EXTRA.h2m (examples, files, exit status).
set -euo pipefail
cli="$1"
extra="$2"
out="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# roff needs its backslashes doubled and its leading dots and quotes escaped.
roff() { sed -e 's/\\/\\\\/g' -e 's/^\([.'"'"']\)/\\\&\1/' -e 's/-/\\-/g'; }

subs=$("$cli" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {on = 0}')
{
  echo "[COMMANDS]"
  for s in $subs; do
    help=$("$cli" "$s" --help)
    usage=$(printf '%s\n' "$help" | sed -n 's/^Usage: [^ ]* //p' | head -1)
    echo ".SS \"quarrix-cli $(printf '%s' "$usage" | roff)\""
    printf '%s\n' "$help" | head -1 | roff
    # Each option (and positional) as a tagged paragraph; CLI11 wraps a long name onto a line of its own.
    printf '%s\n' "$help" | awk '
      /^(Positionals|Options):/ {on = 1; next}
      on && /^  [^ ]/ {
        # The names, then the value type in capitals (TEXT, INT:NONNEGATIVE, ... REQUIRED), then the text.
        tag = $1; i = 2
        while (i <= NF && ($i ~ /^[A-Z][A-Z0-9_:]*$/ || $i == "...")) { tag = tag " " $i; i++ }
        text = ""
        for (; i <= NF; i++) text = text (text == "" ? "" : " ") $i
        if (tag ~ /^-h,--help/) { skip = 1; next }
        skip = 0
        print "@TP"; print "@TAG" tag; if (text != "") print text
        next
      }
      on && /^          +[^ ]/ && !skip { sub(/^ +/, ""); print; next }
    ' | roff | sed -e 's/^@TP$/.TP/' -e 's/^@TAG\(.*\)$/\\fB\1\\fR/'
  done
  cat "$extra"
} >"$work/include.h2m"

help2man --no-info --no-discard-stderr --section 1 \
  --name "recover photos from camera cards, disk images and drives" \
  --include "$work/include.h2m" --output "$work/quarrix-cli.1" "$cli"
gzip -9n <"$work/quarrix-cli.1" >"$out.tmp"
mv "$out.tmp" "$out"
