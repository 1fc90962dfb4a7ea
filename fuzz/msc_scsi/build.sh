#!/bin/sh
# Builds the fuzz target with clang and libFuzzer (not part of CI) and runs it for
# the given number of seconds (default 180):  fuzz/msc_scsi/build.sh [seconds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/msc_scsi}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" \
  "$here/fuzz_msc_scsi.cpp" \
  "$root"/sim/mass_storage.cpp "$root"/sim/msc_ftl.cpp "$root"/sim/msc_boot.cpp \
  "$root"/sim/player.cpp "$root"/sim/nand.cpp "$root"/sim/card.cpp \
  "$root"/smartmedia/*.cpp "$root"/fatlayout/*.cpp "$root"/fwimage/*.cpp \
  -lpthread -o "$out/fuzz_msc_scsi"
"$out/fuzz_msc_scsi" -max_total_time="${1:-180}" -max_len=8192 "$out/corpus"
