#!/usr/bin/env bash
# What a new user gets from the bare command, against PhotoRec on its own defaults, on the cards of
# real photographs a user brings (quarrix-user-cards: whole disks with MBR and GPT, no file system, a
# FAT16 card with 1024 root entries, photos of 13-27 MB, progressive, too small, deleted and
# fragmented photos). Per card: the photos that must come back, how many each brings back pixel for
# pixel, and files that hold a photo already saved (twice) or no photo of the card (other).
# Usage: bench/bare_vs_photorec.sh [BUILD] [CARD ...]   (installs Debian's testdisk when missing)
set -euo pipefail
build=${1:-build}
shift || true
cli="$build/app/quarrix-cli"
cards_tool="$build/tests/quarrix-user-cards"
[ -x "$cli" ] && [ -x "$cards_tool" ] || { echo "build first: make build" >&2; exit 2; }
if ! command -v photorec >/dev/null && [ "$(id -u)" -eq 0 ]; then
  apt-get install -y -qq testdisk >/dev/null 2>&1 || true
fi
command -v djpeg >/dev/null || { echo "needs djpeg (libjpeg-turbo-progs)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quarrix-peers-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cards_tool" "$work" "$@" >/dev/null

# The pixel hashes of every decodable JPEG under a folder, one per line: "hash path".
pixels() {
  find "$1" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -print0 |
    while IFS= read -r -d '' f; do
      h=$(djpeg -rgb -ppm "$f" 2>/dev/null | python3 -c 'import sys,hashlib
d=sys.stdin.buffer.read()
p=d.split(b"\n",3)
print(hashlib.sha256(p[3]).hexdigest() if len(p)==4 and d.startswith(b"P6") else "")') || h=""
      [ -n "$h" ] && echo "$h $f"
    done
}

# Counts exact photos, duplicates and files that are no photo of the card (thumbnails PhotoRec
# writes of a photo's Exif preview count as other).
judge() {  # manifest pixels-file
  python3 - "$1" "$2" <<'EOF'
import sys, collections
must, anyp = set(), set()
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    if f[0] == "photo":
        anyp.add(f[6])
        if f[7] == "must": must.add(f[6])
seen = collections.Counter(l.split(" ", 1)[0] for l in open(sys.argv[2]) if l.strip())
exact = len(must & set(seen))
twice = sum(n - 1 for h, n in seen.items() if h in anyp and n > 1)
other = sum(n for h, n in seen.items() if h not in anyp)
print(f"{exact}/{len(must)} {twice} {other}")
EOF
}

printf '%-16s %8s %26s %26s\n' card photos "quarrix (exact twice other)" "photorec (exact twice other)"
tq=0; tp=0; tm=0
for manifest in "$work"/*.manifest; do
  name=$(basename "$manifest" .manifest)
  img="$work/$name.img"
  rm -rf "$work/q" "$work/p"
  "$cli" scan "$img" --output "$work/q" >/dev/null 2>&1 || true
  pixels "$work/q" > "$work/q.pix"
  q=$(judge "$manifest" "$work/q.pix")
  p="(not installed)"
  if command -v photorec >/dev/null; then
    mkdir -p "$work/p"
    (cd "$work/p" && timeout 1200 photorec /log /d "$work/p/recup" /cmd "$img" search >/dev/null 2>&1) || true
    pixels "$work/p" > "$work/p.pix"
    p=$(judge "$manifest" "$work/p.pix")
    tp=$((tp + ${p%%/*}))
  fi
  must=$(echo "$q" | cut -d' ' -f1 | cut -d/ -f2)
  tq=$((tq + ${q%%/*})); tm=$((tm + must))
  printf '%-16s %8s %26s %26s\n' "$name" "$must" "$q" "$p"
done
printf '%-16s %8s %26s %26s\n' all "$tm" "$tq exact" "$tp exact"
