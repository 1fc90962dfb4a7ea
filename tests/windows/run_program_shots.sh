#!/bin/bash
# Starts each dialog program of the Windows build under Wine on a virtual X
# server (Xvfb), waits for its first dialog or message box, checks its caption
# and saves a screenshot (PNG) of the desktop. Ends with "N passed, N failed".
#
#   run_program_shots.sh BUILD_DIR DIST_DIR SCREENS_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
mkdir -p "$3"
screens=$(cd "$3" && pwd)

# The whole run on a display of its own.
if [ -z "${ZQ71_SHOTS_XVFB:-}" ]; then
    ZQ71_SHOTS_XVFB=1 exec xvfb-run -a -s "-screen 0 800x600x24 -nolisten tcp" "$0" "$@"
fi

. "$here/wine_env.sh"
wine_setup shots
if ! wine_boot; then
    echo "0 passed, 1 failed"
    exit 1
fi

mkdir -p "$work/bin"
cp "$dist"/*.exe "$dist"/*.dll "$build/zq_wait_window.exe" "$work/bin/"
cd "$work/bin" || exit 1

# program, the caption its first window has on a PC without a player
programs=(
    "HvUsbMscFormat|ZQ-71 Format"
    "HvMp3Upgrade|ZQ-71 Update"
    "HvUsbMscUpgrade|ZQ-71 Update"
)
desktop=640x400
passed=0
failed=0
for entry in "${programs[@]}"; do
    program=${entry%%|*}
    expected=${entry#*|}
    # The program and the waiter share one Wine desktop, drawn by Wine itself
    # as Windows draws it (caption, frame, buttons).
    wine_run 90 explorer /desktop=zq71,$desktop "$program.exe" >"$work/$program.log" 2>&1 &
    # The waiter joins the desktop the program's start made, never makes it.
    for _ in $(seq 300); do
        xwininfo -root -tree 2>/dev/null | grep -q '"zq71 - Wine desktop"' && break
        sleep 0.1
    done
    caption=$(wine_run 60 explorer /desktop=zq71,$desktop zq_wait_window.exe 45 2>/dev/null | tr -d '\r')
    # Wine copies the desktop's windows to the X server a little later: a
    # shot of one or two colours is taken again, for up to ten seconds.
    for _ in $(seq 10); do
        import -window root -crop ${desktop}+0+0 "$screens/$program.png" 2>/dev/null
        colours=$(identify -format %k "$screens/$program.png" 2>/dev/null || echo 0)
        [ "${colours:-0}" -gt 8 ] && break
        sleep 1
    done
    if [ "$caption" = "$expected" ] && [ "${colours:-0}" -gt 8 ]; then
        echo "[       OK ] $program shows \"$caption\" ($screens/$program.png)"
        passed=$((passed + 1))
    else
        echo "[  FAILED  ] $program: expected a window \"$expected\", saw \"$caption\""
        failed=$((failed + 1))
    fi
    timeout 30 "$wineserver" -k >/dev/null 2>&1
    wait
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
