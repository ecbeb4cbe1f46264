#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets that read volumes, boot sectors and mapfiles, from small
# file systems made by the Debian tools (dosfstools, mtools, exfatprogs, ntfs-3g, fdisk, gdisk).
# The seeds are committed; run this only to remake them:  bash tests/fuzz/make-seeds.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
# A volume as fuzz_volume.h reads it: its non-zero 512-byte sectors, in runs, as pieces. Sectors of
# all ones (an empty NTFS log) are left out too: nothing read here needs them.
pieces() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
out = bytearray(); s = 0
while s < len(d):
    full = lambda at: d[at:at + 512].strip(b'\0') and d[at:at + 512].strip(b'\xff')
    if not full(s): s += 512; continue
    e = s
    while e < len(d) and full(e) and e - s < 65024: e += 512
    out += struct.pack('<IH', s, e - s) + d[s:e]; s = e
open(sys.argv[2], 'wb').write(out)
PY
}
mkdir -p "$out"/{fuzz_partition_table,fuzz_boot_record,fuzz_free_space,fuzz_original_names,fuzz_mapfile}
printf 'photo one' >a.jpg; printf 'second photo, a little longer' >b.jpg

truncate -s 1M fat12.img && mkfs.fat -F 12 -n CARD fat12.img >/dev/null
mmd -i fat12.img ::DCIM
mcopy -i fat12.img a.jpg ::DCIM/IMG_0001.JPG && mcopy -i fat12.img b.jpg ::DCIM/IMG_0002.JPG
mdel -i fat12.img ::DCIM/IMG_0001.JPG
truncate -s 16M fat16.img && mkfs.fat -F 16 fat16.img >/dev/null
mmd -i fat16.img ::DCIM && mmd -i fat16.img ::DCIM/100CANON
mcopy -i fat16.img a.jpg ::DCIM/100CANON/IMG_0001.JPG && mcopy -i fat16.img b.jpg "::DCIM/100CANON/A long name.jpg"
truncate -s 40M fat32.img && mkfs.fat -F 32 -s 1 fat32.img >/dev/null
mcopy -i fat32.img a.jpg ::IMG_0001.JPG
truncate -s 8M exfat.img && mkfs.exfat exfat.img >/dev/null
truncate -s 8M ntfs.img && mkntfs -F -q -Q ntfs.img >/dev/null 2>&1
for fs in fat12 fat16 fat32 exfat ntfs; do
  pieces $fs.img "$out/fuzz_free_space/$fs"
  cp "$out/fuzz_free_space/$fs" "$out/fuzz_original_names/$fs"
  head -c 512 $fs.img >"$out/fuzz_boot_record/$fs"
done

# MBR: two primaries and an extended partition holding a chain of two logicals; GPT: two entries.
truncate -s 1M mbr.img
printf 'label: dos\nstart=1, size=15, type=c\nstart=16, size=48, type=5\nstart=17, size=15, type=7\nstart=33, size=15, type=83\nstart=64, size=64, type=6\n' |
  sfdisk -q --no-reread mbr.img >/dev/null
pieces mbr.img "$out/fuzz_partition_table/mbr"
truncate -s 1M gpt.img
sgdisk -a 1 -n 1:34:549 -t 1:0700 -n 2:550:1000 -t 2:8300 gpt.img >/dev/null
pieces gpt.img "$out/fuzz_partition_table/gpt"
pieces fat16.img "$out/fuzz_partition_table/no-table"

printf '# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  current_pass\n0x00120000     +               1\n#      pos        size  status\n0x00000000  0x00100000  +\n0x00100000  0x00000200  -\n0x00100200  0x00010000  *\n0x00110200  0x00000E00  /\n0x00111000  0x7FEEF000  ?\n' \
  >"$out/fuzz_mapfile/ddrescue"
printf '0 ?\n0 0x200 -\n0x200 0x400 +\n' >"$out/fuzz_mapfile/short"
du -sh "$out"
