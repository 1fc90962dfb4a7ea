#!/bin/bash
# The bridge's tests under Wine: the cross-built HvMp3.dll and plain Win32
# calls against a lab's simulated player, through ZQ71Bridge.sys and the
# player's side in `zq71 wine`. Ends with "N passed, N failed".
#
# One fresh Wine prefix per run (zq71 wine boots it, retrying a failed boot
# once); each `zq71 wine` takes a free port of its own, starts and ends its
# Wine session (wineserver -p ... -k) and ends every process it started by its
# id; every run has a time limit; the prefix's wineserver is ended at the end
# whatever happens.
#
# Then `zq71 wine --do` drives a small updater-shaped window (the step
# fixture) to its end, its screenshot written to SCREENS_DIR, and a message box
# no step answers ends a run with status 3. With ZQ71_BRIDGE_UPDATER=1, last,
# HvUsbMscUpgrade.exe updates a lab's player to "Complete" (its screenshot
# beside the others).
#
#   run_bridge_tests.sh ZQ71 DIST_DIR SCREENS_DIR   (DIST_DIR: dist/windows)
set -u
zq71=$1
dist=$2
screens=$3
wineserver=/usr/lib/wine/wineserver64
limit=600

work=$(mktemp -d "${TMPDIR:-/tmp}/zq71-bridge.XXXXXX")
prefix=$work/prefix
finish() {
    WINEPREFIX=$prefix timeout 30 "$wineserver" -k >/dev/null 2>&1
    rm -rf "$work"
}
trap finish EXIT

runner=$dist/test-fixtures/x64/zq_bridge_tests.exe
passed=0
failed=0
row=0
# LAB-OPTIONS | FILTER: each row a lab of its own and one Wine session.
while IFS='|' read -r options filter; do
    row=$((row + 1))
    lab=$work/lab$row
    if ! "$zq71" lab init "$lab" $options >"$work/init.log" 2>&1; then
        cat "$work/init.log"
        failed=$((failed + 1))
        continue
    fi
    timeout $limit "$zq71" wine --prefix "$prefix" --dist "$dist" --reply-timeout 2000 --time-limit 300 "$lab" -- \
        "$runner" --gtest_brief=1 "--gtest_filter=$filter" 2>&1 | tr -d '\r' | tee "$work/run.log"
    status=${PIPESTATUS[0]}
    p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$work/run.log")
    f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$work/run.log")
    p=${p:-0}
    f=${f:-0}
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
        echo "bridge: zq71 wine ended with status $status ($options)"
        f=1
    fi
    passed=$((passed + p))
    failed=$((failed + f))
done <<'ROWS'
--os xp|-*Win98*
--os 98|*Win98*
ROWS
# NAME EXPECTED-STATUS STEPS: the step fixture driven by zq71 wine --do.
fixture=$dist/test-fixtures/x64/zq_step_fixture.exe
lab=$work/steps-lab
mkdir -p "$screens"
"$zq71" lab init "$lab" >/dev/null
while IFS='|' read -r name expected steps; do
    shot=$screens/bridge-$name.png
    rm -f "$shot"
    timeout $limit "$zq71" wine --prefix "$prefix" --dist "$dist" --time-limit 120 --screenshot "$shot" \
        --do "$steps" "$lab" "$fixture" >"$work/steps.log" 2>&1
    status=$?
    if [ "$status" -eq "$expected" ] && [ -s "$shot" ]; then
        echo "[       OK ] steps: $name"
        passed=$((passed + 1))
    else
        echo "[  FAILED  ] steps: $name: status $status (expected $expected), screenshot $( [ -s "$shot" ] && echo written || echo missing)"
        cat "$work/steps.log"
        failed=$((failed + 1))
    fi
done <<'ROWS'
complete|0|answer OK; click Start; answer OK; wait Phase: Complete; wait Start is enabled
unanswered|3|click Start
ROWS

# The updater built for Windows updates a fresh player in recovery mode on the
# mass-storage link to "Complete", as under zq71 run; the lab's versions are
# then all equal.
# Not yet in make test: 2 of 5 runs so far ended with the player still in
# recovery mode after the loader's 100% ("The drivers did not load"), so it
# runs only when asked (make bridge-updater).
if [ "${ZQ71_BRIDGE_UPDATER:-0}" = 1 ]; then
    lab=$work/updater-lab
    shot=$screens/bridge-HvUsbMscUpgrade-complete.png
    rm -f "$shot"
    "$zq71" lab init "$lab" --link msc --mode recovery >/dev/null
    timeout $limit "$zq71" wine --prefix "$prefix" --dist "$dist" --time-limit 500 --screenshot "$shot" \
        --do "answer OK; click Start; answer OK; wait phase Complete; wait Start is enabled" \
        "$lab" HvUsbMscUpgrade.exe >"$work/updater.log" 2>&1
    status=$?
    ZQ71_CLOCK=emulated "$zq71" device "$lab" versions >"$work/versions.log" 2>&1
    versions=$?
    rows=$(grep -c ' same$' "$work/versions.log")
    if [ "$status" -eq 0 ] && [ "$versions" -eq 0 ] && [ "$rows" -eq 5 ] && [ -s "$shot" ]; then
        echo "[       OK ] HvUsbMscUpgrade.exe updates the player to Complete; every version equal"
        passed=$((passed + 1))
    else
        echo "[  FAILED  ] HvUsbMscUpgrade.exe: status $status, versions status $versions, $rows of 5 equal"
        cat "$work/updater.log" "$work/versions.log"
        failed=$((failed + 1))
    fi

fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
