#!/bin/sh
# Builds the formatter layouts' fuzz target with clang and libFuzzer (not part of
# CI) and runs it for the given number of seconds (default 180):
#   fuzz/format_layout/build.sh [seconds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/format_layout}
mkdir -p "$out/corpus" "$out/artifacts"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$here/fuzz_format_layout.cpp" "$root"/formatter/format_layout.cpp "$root"/fatlayout/*.cpp \
  -o "$out/fuzz_format_layout"
"$out/fuzz_format_layout" -max_total_time="${1:-180}" -max_len=16 -artifact_prefix="$out/artifacts/" "$out/corpus"
