#!/bin/sh
# Builds the sidecar fuzz target with clang and libFuzzer (not part of CI) and runs
# it for the given number of seconds (default 180):  fuzz/nand_sidecar/build.sh [seconds]
# The seed corpus is a sidecar as the simulator writes it.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz/nand_sidecar}
mkdir -p "$out/corpus"
cat > "$out/corpus/seed.meta" <<'SEED'
# Simulated NAND flash
format = 2
maker = 0xEC
device = 0x73
factory_bad = 3 17
powered = 1
reads = 120
programs = 40
erases = 7
wear = 0:2 5:1
erase_failures = 12 13
program_failures = 14
flaky_programs = 14:3
read_flips = 2:0:511:7:once 2:1:0:0:persistent
power_cut_after = none
attr.chip = 2610
attr.mode = normal
end = complete
SEED
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" \
  "$here/fuzz_nand_sidecar.cpp" "$root/sim/nand.cpp" "$root/fileio/atomic_file.cpp" \
  -lpthread -o "$out/fuzz_nand_sidecar"
"$out/fuzz_nand_sidecar" -max_total_time="${1:-180}" -max_len=4096 "$out/corpus"
