#!/bin/bash
# Runs the Windows deliverables' tests under Wine (64-bit only: this kernel
# runs no 32-bit Windows programs) and ends with "N passed, N failed".
#
# One fresh Wine prefix per run, booted before the tests (a failed boot is
# retried once); every Wine program runs with a time limit; the run ends its
# own wineserver whatever happens.
#
#   run_wine_tests.sh BUILD_DIR DIST_DIR
set -u
build=$1
dist=$2
limit=120
here=$(cd "$(dirname "$0")" && pwd)

. "$here/wine_env.sh"
wine_setup wine
if ! wine_boot; then
    echo "0 passed, 1 failed"
    exit 1
fi

# Two more drives for the volume release tests: R: a folder Wine reports as a
# removable drive, S: one it reports as a CD-ROM drive. Wine's mount manager
# reads the drive types when it starts, so the edit is made while the prefix
# is idle, and the runner starts with a new server that has it.
drives() {
    mkdir -p "$work/removable" "$work/cdrom" &&
        ln -sfn "$work/removable" "$WINEPREFIX/dosdevices/r:" &&
        ln -sfn "$work/cdrom" "$WINEPREFIX/dosdevices/s:" &&
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\r\n"r:"="floppy"\r\n"s:"="cdrom"\r\n' \
            >"$work/drives.reg" &&
        timeout 60 "$wine" reg import "$work/drives.reg" >>"$work/boot.log" 2>&1
    local status=$?
    timeout 30 "$wineserver" -w
    return $status
}
if ! drives; then
    echo "wine: the removable and CD-ROM drives could not be set up (their tests are skipped)"
fi

# The runner finds HvMp3.dll next to itself, as a program finds its DLLs; the
# drivers and INF files lie beside it for SetupAid's tests and the checksums.
mkdir -p "$work/bin"
cp "$build/zq_wine_tests.exe" "$dist"/*.dll "$dist"/*.sys "$dist"/*.inf \
    "$build/tests/windows/fixture_driver/zqnull.sys" "$work/bin/"
cd "$work/bin" || exit 1
timeout $limit "$wine" zq_wine_tests.exe --gtest_brief=1 2>&1 | tr -d '\r' | tee "$work/tests.log"
status=${PIPESTATUS[0]}

passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$work/tests.log")
failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$work/tests.log")
passed=${passed:-0}
failed=${failed:-0}
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    echo "wine: the runner ended with status $status"
    failed=1
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
