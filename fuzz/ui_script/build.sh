#!/bin/sh
# Builds the step-language fuzz target with clang and libFuzzer (not part of CI)
# and runs it for the given number of seconds (default 180):  fuzz/ui_script/build.sh [seconds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/ui_script}
mkdir -p "$out/corpus"
printf 'select 1004 E:; click Start; wait phase Complete; click Close\n' > "$out/corpus/seed1"
printf 'type "Volume label:" "A \\"B\\""\n# note\nwait 1012 is disabled\nwait bar at 100\nkey Ctrl+Shift+Tab\nanswer Yes; sleep 10; close; wait exit\n' > "$out/corpus/seed2"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" \
  "$here/fuzz_ui_script.cpp" "$root/platform/ui/script_parse.cpp" "$root/platform/ui/names.cpp" \
  -o "$out/fuzz_ui_script"
"$out/fuzz_ui_script" -max_total_time="${1:-180}" -max_len=4096 "$out/corpus"
