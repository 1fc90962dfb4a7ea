#!/bin/sh
# Makes the FAT file system fuzz target's seeds in the given folder: small
# volumes made with mkfs.fat and filled with mtools. Each is cut to its first
# 48 KB (boot sector, FATs, root folder and the few clusters in use): the fuzz
# target reads zeros past its input.
set -eu
out=$1
mkdir -p "$out"
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
export MTOOLS_SKIP_CHECK=1
mkfs=$(command -v mkfs.fat || echo /usr/sbin/mkfs.fat)
printf 'hello\r\n' >"$seeds/small.txt"
# Fixed contents, so that the seeds are the same on every build.
awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%c", (i * 7 + 3) % 251 + 1 }' >"$seeds/data.bin"
n=0
for volume in "12 200 1" "12 400 2" "12 4400 4" "16 4400 1"; do
    set -- $volume
    img=$out/seed$n.img
    rm -f "$img"
    truncate -s "$(($2 * 512))" "$img"
    "$mkfs" -F "$1" -s "$3" -r 32 -n SEED "$img" >/dev/null
    mmd -i "$img" "::/Some Folder" "::/Some Folder/Deeper"
    mcopy -i "$img" "$seeds/small.txt" "::/README.TXT"
    mcopy -i "$img" "$seeds/data.bin" "::/Some Folder/A Long File Name.bin"
    mcopy -i "$img" "$seeds/small.txt" "::/Some Folder/Deeper/lower.txt"
    truncate -s 49152 "$img"
    n=$((n + 1))
done
