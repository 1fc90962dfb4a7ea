# Sourced by the scripts that run Windows programs under Wine: one fresh
# prefix per run in a work folder of its own, booted before anything runs (a
# failed boot is retried once), and ended with its wineserver however the
# script ends.
#
#   wine_setup NAME    makes $work and the prefix's variables, sets the trap
#   wine_boot          boots the prefix; false when it failed twice
#   wine_run SECS ...  runs a Windows program with a time limit
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

wine_setup() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/zq71-$1.XXXXXX")
    export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
    # No Mono or Gecko installer prompts during the prefix boot.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    trap wine_finish EXIT
}

wine_finish() {
    timeout 30 "$wineserver" -k >/dev/null 2>&1
    rm -rf "$work"
}

wine_boot_once() { timeout 120 "$wine" wineboot --init >"$work/boot.log" 2>&1 && timeout 30 "$wineserver" -w; }

wine_boot() {
    wine_boot_once && return 0
    echo "wine: prefix boot failed, retrying once"
    timeout 30 "$wineserver" -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    wine_boot_once && return 0
    cat "$work/boot.log"
    return 1
}

wine_run() {
    local limit=$1
    shift
    timeout "$limit" "$wine" "$@"
}
