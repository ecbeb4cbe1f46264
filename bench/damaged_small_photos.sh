#!/usr/bin/env bash
# A raw card of 400 small real photos back to back, each with 2 KiB of random bytes in its middle: no
# piece can follow any break, so every photo searches until it gives up. Wall time of the bare scan on
# every core and on two, with reassembly on and off (off is the read speed to come near).
# usage: bench/damaged_small_photos.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
work="$build/bench/damaged"
cli="$build/app/quarrix-cli"
mkdir -p "$work"
if [ ! -f "$work/card.img" ]; then
  root="$(bash scripts/fetch-photos.sh "$build/test-cache/photos" | tail -n 1)"
  python3 - "$root" "$work/card.img" <<'PY'
import os, random, sys
root, out = sys.argv[1], sys.argv[2]
photos = []
for d, _, names in os.walk(root):
    for n in names:
        p = os.path.join(d, n)
        if n.lower().endswith((".jpg", ".jpeg")) and 40_000 <= os.path.getsize(p) <= 150_000:
            b = open(p, "rb").read()
            if b[:3] == b"\xff\xd8\xff" and b"\xff\xc2" not in b[:b.find(b"\xff\xda")]:
                photos.append(b)
photos.sort(key=len)
rng = random.Random(24)
with open(out, "wb") as f:
    for k in range(400):
        b = bytearray(photos[k % len(photos)])
        mid = len(b) // 2
        b[mid:mid + 2048] = rng.randbytes(2048)
        b += bytes(-len(b) % 512)
        f.write(b)
print(f"{out}: 400 photos from {len(photos)}, {os.path.getsize(out) >> 20} MiB")
PY
fi
timed() {
  rm -rf "$work/out"
  /usr/bin/time -f "%e" -o "$work/time.txt" "$@" --output "$work/out" --no-report >/dev/null 2>&1 || true
  rm -rf "$work/out"
  cat "$work/time.txt"
}
mb=$(( $(stat -c %s "$work/card.img") >> 20 ))
for cores in all 2; do
  run=()
  [ "$cores" = 2 ] && run=(taskset -c 0,1)
  on=$(timed "${run[@]}" "$cli" scan "$work/card.img")
  off=$(timed "${run[@]}" "$cli" scan "$work/card.img" --no-reassemble)
  printf '%-4s cores: %s MiB card, reassembly on %6s s, off %6s s\n' "$cores" "$mb" "$on" "$off"
done
