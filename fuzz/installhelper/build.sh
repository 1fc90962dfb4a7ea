#!/bin/sh
# Builds the installer helper's fuzz target with clang and libFuzzer (not part
# of CI) and runs it for the given number of seconds (default 180):
#   fuzz/installhelper/build.sh [seconds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/installhelper}
mkdir -p "$out/corpus" "$out/artifacts"
p="$root/platform"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$here/fuzz_setupaid.cpp" "$root"/installhelper/*.cpp \
  "$p"/machine/*.cpp "$root"/fileio/atomic_file.cpp \
  "$p"/win32/*.cpp "$p"/storage/*.cpp "$p"/storage/fat/*.cpp "$p"/setupapi/*.cpp "$p"/aspi/*.cpp \
  -lpthread -o "$out/fuzz_setupaid"
# Seeds: an earlier player's uninstall entry and devices, in REGEDIT4 text.
printf '\001[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{D104EF74-81AA-48C6-8F55-A985E5E91A7D}]\r\n"DisplayName"="Maker Product"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Maker Product\\Params]\r\n"Install Folder"="C:\\\\Program Files\\\\Maker\\\\Product"\r\n[HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500E\\1]\r\n"HardwareID"="USB\\\\VID_0F2C&PID_500E"\r\n"ClassGUID"="{4fee5e97-3eb8-48ae-8bfd-513d936e70dd}"\r\n"Driver"="ZQ71USB\\\\0000"\r\n' > "$out/corpus/seed-legacy"
"$out/fuzz_setupaid" -max_total_time="${1:-180}" -max_len=4096 -artifact_prefix="$out/artifacts/" "$out/corpus"
