#!/bin/sh
# Builds the fuzz target of the driver's media layers with clang and libFuzzer
# (not part of CI) and runs it for the given number of seconds (default 180):
#   fuzz/miniport_media/build.sh [seconds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/miniport_media}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  -include "$here/source_location_shim.h" \
  "$here/fuzz_miniport_media.cpp" \
  "$root"/miniport/flash_commands.cpp "$root"/miniport/ftl_map.cpp "$root"/miniport/ftl_read.cpp \
  "$root"/miniport/ftl_write.cpp "$root"/miniport/card_media.cpp \
  "$root"/smartmedia/*.cpp \
  -o "$out/fuzz_miniport_media"
"$out/fuzz_miniport_media" -max_total_time="${1:-180}" -max_len=65536 "$out/corpus"
