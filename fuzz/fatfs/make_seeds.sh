#!/bin/sh
# Builds the FAT file system fuzz target with clang, makes a seed corpus of small
# volumes with mkfs.fat and mtools, and fuzzes for the given seconds (default 180).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-180}
build=${FUZZ_BUILD:-$here/../../build/fuzz-fatfs}
CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" >/dev/null
corpus=$build/corpus
mkdir -p "$corpus"
if [ -z "$(ls -A "$corpus")" ]; then
    seeds=$(mktemp -d)
    trap 'rm -rf "$seeds"' EXIT
    export MTOOLS_SKIP_CHECK=1
    mkfs=$(command -v mkfs.fat || echo /usr/sbin/mkfs.fat)
    printf 'hello\r\n' >"$seeds/small.txt"
    head -c 5000 /dev/urandom >"$seeds/data.bin"
    n=0
    for volume in "12 200 1" "12 400 2" "12 4400 4" "16 4400 1"; do
        set -- $volume
        img=$corpus/seed$n.img
        truncate -s "$(($2 * 512))" "$img"
        "$mkfs" -F "$1" -s "$3" -r 32 -n SEED "$img" >/dev/null
        mmd -i "$img" "::/Some Folder" "::/Some Folder/Deeper"
        mcopy -i "$img" "$seeds/small.txt" "::/README.TXT"
        mcopy -i "$img" "$seeds/data.bin" "::/Some Folder/A Long File Name.bin"
        mcopy -i "$img" "$seeds/small.txt" "::/Some Folder/Deeper/lower.txt"
        # The fuzz target reads zeros past its input: the volume's first 48 KB
        # (boot sector, FATs, root folder and the few clusters in use) is enough.
        truncate -s 49152 "$img"
        n=$((n + 1))
    done
fi
"$build/fuzz_fatfs" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
