#!/usr/bin/env bash
# make-completion.sh QUARRIX-CLI OUT: writes the bash completion of quarrix-cli from its own --help, so
# that it offers exactly the subcommands and options the program has.
set -euo pipefail
cli="$1"
out="$2"

# The names under a help text's "Subcommands:" heading.
subcommands() {
  "$cli" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {on = 0}'
}

# "NAMES VALUED" of a subcommand: its option names, and those that take a value (the help shows
# their value's type, in capitals, after the names).
options() {
  "$cli" "$1" --help | awk '
    /^  -/ {
      n = split($1, names, ",")
      typed = ($2 ~ /^[A-Z][A-Z0-9_:]+$/)
      for (i = 1; i <= n; i++) {
        all = all " " names[i]
        if (typed) valued = valued " " names[i]
      }
    }
    END { sub(/^ /, "", all); sub(/^ /, "", valued); print all "|" valued }'
}

subs=$(subcommands | tr '\n' ' ' | sed 's/ $//')
[ -n "$subs" ] || { echo "make-completion.sh: no subcommands in $cli --help" >&2; exit 1; }

{
  cat <<'HEAD'
# bash completion for quarrix-cli; made from the program's --help when it was built.
_quarrix_cli() {
    local cur prev sub="" i
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
HEAD
  echo "    local subcommands=\"$subs\""
  cat <<'BODY'
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ " $subcommands " == *" ${COMP_WORDS[i]} "* ]]; then
            sub="${COMP_WORDS[i]}"
            break
        fi
    done
    if [[ -z "$sub" ]]; then
        COMPREPLY=($(compgen -W "$subcommands -h --help --version" -- "$cur"))
        return
    fi
    local opts="" valued=""
    case "$sub" in
BODY
  for s in $subs; do
    IFS='|' read -r all valued < <(options "$s")
    echo "        $s) opts=\"$all\"; valued=\"$valued\" ;;"
  done
  cat <<'TAIL'
    esac
    if [[ -n "$valued" && " $valued " == *" $prev "* ]]; then
        case "$prev" in
            -o|--output) COMPREPLY=($(compgen -d -- "$cur")) ;;
            --bad-sectors) COMPREPLY=($(compgen -f -- "$cur")) ;;
            *) COMPREPLY=() ;;
        esac
        return
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    # Sources, images and start sectors: file names are the useful guess (device nodes included).
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _quarrix_cli quarrix-cli
TAIL
} >"$out.tmp"
mv "$out.tmp" "$out"
