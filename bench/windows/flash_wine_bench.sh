#!/usr/bin/env bash
# doz-flash.exe under wine against the Linux doz-flash: whole paced runs (--pace, the
# adapter chip's packets and USB latency) of each against a fresh doz-sim, taken in
# turns so that both see the same machine, and their wall times side by side: from
# the program's start to its end, tones off (--no-tones waits their time all the same).
#
#   bench/windows/flash_wine_bench.sh [PAIRS]   (default 2 pairs, about 4 minutes)
#
# Needs build/release (doz-flash, doz-sim) and build/windows (doz-flash.exe and the
# stand-in FTD2XX.DLL), as scripts/test-windows.sh leaves them.
set -euo pipefail
cd "$(dirname "$0")/../.."
pairs=${1:-2}
DOZ_SIM=$(pwd)/build/release/sim/doz-sim
linux_flash=$(pwd)/build/release/flash/doz-flash
source scripts/wine-twin.sh
trap wine_down EXIT
wine_up
bin=${twin_tmp}/bin
mkdir "${bin}"
cp build/windows/flash/doz-flash.exe build/windows/tests/windows/standin/FTD2XX.DLL "${bin}/"

now() { date +%s.%N; }
run() { # run linux|wine: one paced run; prints its wall time in seconds
    local which=$1 verdict=${twin_tmp}/verdict.json start end status=0
    twin_start 9 "Orvane USB adapter" "${verdict}" --pace
    start=$(now)
    if [ "${which}" = linux ]; then
        XDG_RUNTIME_DIR=${twin_tmp} "${linux_flash}" --no-tones >/dev/null 2>&1 </dev/null || status=$?
    else
        wine "${bin}/doz-flash.exe" --no-tones >/dev/null 2>&1 </dev/null || status=$?
    fi
    end=$(now)
    twin_stop_all
    if [ "${status}" -ne 0 ] || ! grep -q '"memory_matches_image": true' "${verdict}"; then
        echo "the ${which} run failed (status ${status})" >&2
        exit 1
    fi
    echo "${end} - ${start}" | bc -l
}

linux_times=()
wine_times=()
for i in $(seq "${pairs}"); do
    linux_times+=("$(run linux)")
    wine_times+=("$(run wine)")
    printf 'pair %d: Linux %.2f s, wine %.2f s\n' "${i}" "${linux_times[-1]}" "${wine_times[-1]}"
done
mean() { local sum=0 t; for t in "$@"; do sum=$(echo "${sum} + ${t}" | bc -l); done; echo "${sum} / $#" | bc -l; }
linux_mean=$(mean "${linux_times[@]}")
wine_mean=$(mean "${wine_times[@]}")
printf 'mean of %d: Linux doz-flash %.2f s, doz-flash.exe under wine %.2f s: %.3f x\n' \
    "${pairs}" "${linux_mean}" "${wine_mean}" "$(echo "${wine_mean} / ${linux_mean}" | bc -l)"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
