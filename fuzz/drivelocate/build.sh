#!/bin/sh
# Builds the drive locators' fuzz target with clang and libFuzzer (not part of
# CI) and runs it for the given number of seconds (default 180):
#   fuzz/drivelocate/build.sh [seconds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/drivelocate}
mkdir -p "$out/corpus"
p="$root/platform"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$here/fuzz_drivelocate.cpp" "$root"/drivelocate/*.cpp \
  "$p"/machine/clock.cpp "$p"/machine/machine.cpp "$p"/machine/registry.cpp "$root"/fileio/atomic_file.cpp \
  "$p"/win32/*.cpp "$p"/storage/*.cpp "$p"/storage/fat/*.cpp "$p"/setupapi/*.cpp "$p"/aspi/*.cpp \
  -lpthread -o "$out/fuzz_drivelocate"
mkdir -p "$out/artifacts"
"$out/fuzz_drivelocate" -max_total_time="${1:-180}" -max_len=2048 -artifact_prefix="$out/artifacts/" "$out/corpus"
