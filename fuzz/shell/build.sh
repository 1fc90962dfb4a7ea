#!/bin/sh
# Builds the drop list fuzz target with clang and libFuzzer (not part of CI)
# and runs it for the given number of seconds (default 180):  fuzz/shell/build.sh [seconds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/shell}
mkdir -p "$out/corpus"
# A DROPFILES header (names from byte 20, ANSI) and "E:\".
printf '\024\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000E:\\\000\000' > "$out/corpus/seed1"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" \
  "$here/fuzz_drop_list.cpp" "$root/platform/shell/shell32.cpp" "$root/platform/shell/globalmem.cpp" \
  -o "$out/fuzz_drop_list"
"$out/fuzz_drop_list" -max_total_time="${1:-180}" -max_len=4096 "$out/corpus"
