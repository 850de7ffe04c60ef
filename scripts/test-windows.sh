#!/usr/bin/env bash
# The Windows stage: cross-builds the core, doz-flash.exe and the stand-in FTD2XX.DLL
# with mingw-w64, runs the tests of the shared code, the Windows platform layer and
# the D2XX loader under wine through ctest, then drives doz-flash.exe under wine
# against doz-sim on Linux through the stand-in DLL: a whole paced run (status 0, the
# twin's memory equal to the image), --list and --query by serial number, --all with
# two twins, a serial number with ESC and a line break (shown as escapes by --list and
# --all, never forging a line), Ctrl-C (status 3 before the run's end), a module that never answers
# (status 1 and the failure line), an unplug in the middle of a run (the failure
# line), and a folder without FTD2XX.DLL (status 2, naming FTDI's driver); the
# station (--watch) with its page (--http, fetched with curl), an adapter that another
# program holds (listed busy by the stand-in) and two that share a serial number; the
# journal of runs: the paced run's line under %LOCALAPPDATA%, --report over it, a
# --journal FILE, and a journal that cannot be written (said once, the runs go on); and
# Ctrl-C while the driver hangs in a call (status 3 all the same);
# then drives doz-programmer.exe's window on an Xvfb display of its own
# (scripts/windows-window-tests.sh). Last, the installer and the zip, the installer in
# a fresh prefix of its own (scripts/test-windows-installer.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/windows-deps.sh

# The Linux twin: DOZ_SIM when the caller built one (scripts/test.sh does), else built in
# the tree of the README's main command (scripts/run.sh), configured as it does.
if [ -z "${DOZ_SIM:-}" ]; then
    echo "=== Linux twin (doz-sim) ==="
    cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOZ_BUILD_TESTS=OFF \
        -DDOZ_BUILD_BENCH=OFF >/dev/null
    cmake --build build/run --target doz-sim -j 2
    DOZ_SIM=$(pwd)/build/run/sim/doz-sim
fi

echo "=== Windows cross-build ==="
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DDOZ_BUILD_BENCH=OFF >/dev/null
cmake --build build/windows --target all windows_installer windows_zip -j 2

source scripts/wine-twin.sh
# A top-level window needs a display, before wine's services start so that they know it.
xvfb_up
trap 'wine_down; xvfb_down' EXIT
wine_up

echo "=== Windows tests under wine ==="
ctest --test-dir build/windows --output-on-failure --timeout 120 -j 2

echo "=== doz-flash.exe under wine against the twin ==="
work=$(mktemp -d)
trap 'wine_down; xvfb_down; rm -rf "${work}"' EXIT
mkdir "${work}/with-dll" "${work}/without-dll"
cp build/windows/flash/doz-flash.exe build/windows/tests/windows/standin/FTD2XX.DLL \
    "${work}/with-dll/"
cp build/windows/flash/doz-flash.exe "${work}/without-dll/"
flash() { # flash FOLDER ARGS...: runs doz-flash.exe; status in $status, output in out and err
    local dir=$1
    shift
    status=0
    wine "${work}/${dir}/doz-flash.exe" "$@" >"${work}/out" 2>"${work}/err" </dev/null || status=$?
    # A Windows program's lines end in CR LF.
    sed -i 's/\r$//' "${work}/out" "${work}/err"
}
failed=0
check() { # check WHAT CONDITION...
    local what=$1
    shift
    if "$@"; then
        echo "ok: ${what}"
    else
        echo "FAILED: ${what} (status ${status})"
        echo "--- stdout"; tail -n 5 "${work}/out"; echo "--- stderr"; cat "${work}/err"
        failed=1
    fi
}
has() { grep -qF -- "$2" "${work}/$1"; }
# Empties the output files before a program starts in the background: the shell opens
# them only once the background child runs, and a wait that looked meanwhile would read
# the previous program's lines (under load it did: a station's wait ended at once on the
# station before it, and its check then read the new, still empty files).
fresh_outputs() { : >"${work}/out"; : >"${work}/err"; }
matches() { grep -q '"memory_matches_image": true' "$1"; }
success="Программирование закончено"
failure="Программирование закончилось неудачно, попробуйте ещё раз"

# The default journal, %LOCALAPPDATA%\doz-programmer\runs.jsonl, as Linux sees it.
journal="${standin_registry%/d2xx}/doz-programmer/runs.jsonl"
rm -f "${journal}"
twin_start 9 "Orvane USB adapter#W9" "${work}/paced.json" --pace
flash with-dll --no-tones
twin_stop_all
check "a whole paced run programs the twin" [ "${status}" -eq 0 ]
check "its closing line says so" has out "${success}"
check "the twin's memory equals the image" matches "${work}/paced.json"
check "the run's line is in the journal under LOCALAPPDATA" bash -c "[ \$(wc -l <'${journal}') -eq 1 ] && grep -q '\"result\":\"success\"' '${journal}' && grep -q '\"serial_number\":\"W9\"' '${journal}' && grep -q '\"front_end\":\"doz-flash\"' '${journal}' && grep -q '\"blocks_sent\":6656,' '${journal}'"
flash with-dll --report
check "--report prints it: one module programmed through W9" bash -c "[ ${status} -eq 0 ] && grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} +W9 +1 +0 +0 +0 +[0-9.]+ s$' '${work}/out' && grep -qE '^total +1 +0 +0 +0 ' '${work}/out' && [ ! -s '${work}/err' ]"

twin_start 9 "Orvane USB adapter#W9" "${work}/list.json"
twin_start 10 "Orvane USB adapter#W10" "${work}/list2.json" --mode-byte 1
flash with-dll --list
check "--list names both twins" bash -c "[ ${status} -eq 0 ] && grep -qP 'Orvane USB adapter\tW9\ttest device' '${work}/out' && grep -qP 'Orvane USB adapter\tW10\t' '${work}/out'"
flash with-dll --serial W10 --query
check "--query asks the twin that --serial names" bash -c "[ ${status} -eq 0 ] && grep -qxF 'Обновление ПО' '${work}/out'"
flash with-dll --serial NOPE
check "an unknown serial number ends with status 2" [ "${status}" -eq 2 ]
twin_stop_all

# Its journal's folder is a file: the journal cannot be written.
touch "${work}/blocked"
twin_start 9 "Orvane USB adapter#W9" "${work}/all9.json"
twin_start 10 "Orvane USB adapter#W10" "${work}/all10.json"
flash with-dll --all --no-tones --journal "$(winepath -w "${work}/blocked/runs.jsonl")"
twin_stop_all
check "--all programs both twins at once" [ "${status}" -eq 0 ]
check "though its journal cannot be written, which is said once" bash -c "[ \$(grep -c 'journal' '${work}/err') -eq 1 ] && grep -q 'the run journal is not kept' '${work}/err'"
check "both memories equal the image" bash -c "grep -q '\"memory_matches_image\": true' '${work}/all9.json' && grep -q '\"memory_matches_image\": true' '${work}/all10.json'"
check "and the table names both" bash -c "grep -qE '^W9 +programmed' '${work}/out' && grep -qE '^W10 +programmed' '${work}/out'"

# A serial number is whatever the device says (15 bytes with FTDI's driver): ESC and a
# line break before what would read as another adapter's row of the table. --list and
# --all show it with escapes; no line is forged, no ESC reaches the console; the journal
# keeps it as JSON escapes. (%XX in an entry's name is that byte: see the stand-in.)
shown='\x1b\nT9 programmed' # as doz-flash shows it, backslashes and all
listed_escaped() { [ "${status}" -eq 0 ] && grep -qF "$(printf 'Orvane USB adapter\t%s\t' "${shown}")" "${work}/out"; }
tabled_escaped() { [ "${status}" -eq 0 ] && grep -qF "${shown}  programmed" "${work}/out"; }
nothing_forged() { ! grep -q '^T9 programmed' "${work}/out" && ! grep -q $'\x1b' "${work}/out" "${work}/err"; }
twin_start 9 "Orvane USB adapter#%1b%0aT9 programmed" "${work}/forge.json"
flash with-dll --list
check "--list shows a serial number's control characters as escapes" listed_escaped
check "and forges no line" nothing_forged
flash with-dll --all --no-tones --journal "$(winepath -w "${work}/forge.jsonl")"
twin_stop_all
check "--all programs it and its table names it with escapes" tabled_escaped
check "no line is forged and no ESC reaches the console" nothing_forged
check "the journal keeps it as JSON escapes" grep -qF '"serial_number":"\u001b\nT9 programmed"' "${work}/forge.jsonl"

# Wine turns SIGINT into the console's Ctrl-C for the program.
twin_start 9 "Orvane USB adapter" "${work}/stop.json" --pace
status=0
fresh_outputs
wine "${work}/with-dll/doz-flash.exe" --no-tones >"${work}/out" 2>"${work}/err" </dev/null &
flash_pid=$!
# Well into the blocks: the line of the run's first tenth (one a tenth, the output being a
# file), which nothing else prints. No time bound: the run ends by itself, and a program
# that ended ends the wait.
until grep -qE '^ *[0-9.]+%  [0-9]+/6656 blocks' "${work}/out" || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.2
done
kill -INT "${flash_pid}"
wait "${flash_pid}" || status=$?
twin_stop_all
check "Ctrl-C stops the run with status 3" [ "${status}" -eq 3 ]
check "before its end, without a closing line" bash -c "! grep -qF 'Программирование' '${work}/out' && grep -qE '\"blocks_written\": [1-9][0-9]*,' '${work}/stop.json' && ! grep -qF '\"blocks_written\": 6656,' '${work}/stop.json'"

# A driver that hangs in a call, holding a lock that its unload takes too: Ctrl-C ends
# doz-flash.exe all the same, at once, with status 3 (no DLL's unload code runs).
mkdir "${work}/stuck"
cp build/windows/flash/doz-flash.exe build/windows/tests/windows/stuck/FTD2XX.DLL "${work}/stuck/"
status=0
fresh_outputs
wine "${work}/stuck/doz-flash.exe" --list >"${work}/out" 2>"${work}/err" </dev/null &
flash_pid=$!
until grep -qF 'stuck in FT_CreateDeviceInfoList' "${work}/err" || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.2
done
kill -INT "${flash_pid}"
# It ends within a second here; the 300 looks of 0.2 s (a minute or more) only decide that
# it never will.
for _ in $(seq 300); do
    kill -0 "${flash_pid}" 2>/dev/null || break
    sleep 0.2
done
kill -0 "${flash_pid}" 2>/dev/null && { echo "doz-flash.exe hangs after Ctrl-C"; kill -KILL "${flash_pid}"; }
wait "${flash_pid}" || status=$?
check "Ctrl-C ends doz-flash --list with status 3 while the driver hangs in a call" [ "${status}" -eq 3 ]

# The station: the device list read again every second finds a twin registered after
# the start. No time bound: each run ends by itself, and a station that ended early ends
# the wait. Its page is served under wine too (--http, a free port).
twin_start 9 "Orvane USB adapter#W9" "${work}/watch9.json"
status=0
fresh_outputs
wine "${work}/with-dll/doz-flash.exe" --watch --no-tones --http 127.0.0.1:0 \
    >"${work}/out" 2>"${work}/err" </dev/null &
flash_pid=$!
until grep -q "W9: .*adapter plugged in" "${work}/out" || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.2
done
twin_start 10 "Orvane USB adapter#W10" "${work}/watch10.json"
until [ "$(grep -c ' programmed in ' "${work}/out")" -ge 2 ] || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.5
done
page=$(sed -n 's/^page at \(http:[^\r]*\).*/\1/p' "${work}/out")
curl -s -o "${work}/page.html" -w '%{http_code}' "${page}" >"${work}/page.status" || true
curl -s -o "${work}/state.json" "${page}api/state" || true
curl -s -o /dev/null -w '%{http_code}' "${page}nothing-here" >"${work}/missing.status" || true
# A second station on the same port is refused at its start (the first holds the port
# alone) and ends at once: no time bound.
port=${page##*:}
port=${port%/}
second_status=0
wine "${work}/with-dll/doz-flash.exe" --watch --no-tones --http "127.0.0.1:${port}" \
    >"${work}/second.out" 2>"${work}/second.err" </dev/null || second_status=$?
kill -INT "${flash_pid}"
wait "${flash_pid}" || status=$?
sed -i 's/\r$//' "${work}/out" "${work}/err"
twin_stop_all
check "--watch ends on Ctrl-C with status 0 after programming each module" [ "${status}" -eq 0 ]
check "its table says one module each, the twin plugged in later too" bash -c "grep -qE '^W9 +1 +0 +0 +0\$' '${work}/out' && grep -qE '^W10 +1 +0 +0 +0\$' '${work}/out'"
check "both memories equal the image" bash -c "grep -q '\"memory_matches_image\": true' '${work}/watch9.json' && grep -q '\"memory_matches_image\": true' '${work}/watch10.json'"
check "doz-flash.exe serves the station's page" bash -c "[ \"\$(cat '${work}/page.status')\" = 200 ] && grep -q '<script src=\"/station.js\"' '${work}/page.html'"
check "and its state, both adapters programmed" python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); sys.exit(sorted((a["label"], a["programmed"]) for a in s["adapters"]) != [("W10", 1), ("W9", 1)])' "${work}/state.json"
check "and 404 for what it does not have" [ "$(cat "${work}/missing.status")" = 404 ]
check "a second station on its port is refused with the reason and status 1" bash -c "[ ${second_status} -eq 1 ] && grep -q 'cannot serve the page at 127.0.0.1:${port}: the port is in use' '${work}/second.err'"

# What FTDI's driver lists that the station must read right: an adapter that another
# program holds, listed without serial number or description (the stand-in's "busy"),
# is said busy (not unplugged, not left out for good) and served once it is free; two
# adapters that share a serial number are named and left out, with status 2.
twin_start 9 "Orvane USB adapter#W9" "${work}/busy9.json"
twin_start 11 "Orvane USB adapter#W11" "${work}/busy11.json"
printf 'COM11 busy\n' >"${standin_registry}/Orvane USB adapter#W11"
twin_start 12 "Orvane USB adapter#DUPA" "${work}/dup12.json"
twin_start 13 "Orvane USB adapter#DUPB" "${work}/dup13.json"
rm -f "${standin_registry}/Orvane USB adapter#DUPA" "${standin_registry}/Orvane USB adapter#DUPB"
printf 'COM12\nCOM13\n' >"${standin_registry}/Orvane USB adapter#DUP"
twin_entries+=("${standin_registry}/Orvane USB adapter#DUP")
status=0
fresh_outputs
wine "${work}/with-dll/doz-flash.exe" --watch --no-tones >"${work}/out" 2>"${work}/err" </dev/null &
flash_pid=$!
until grep -q "W9: .* programmed in " "${work}/out" || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.5
done
check "a device held by another program is said, not left out" bash -c "grep -q 'listed without description or serial number: another program holds them' '${work}/err' && ! grep -q 'W11' '${work}/out'"
printf 'COM11\n' >"${standin_registry}/Orvane USB adapter#W11" # the other program lets go
until grep -q "W11: .* programmed in " "${work}/out" || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.5
done
printf 'COM11 busy\n' >"${standin_registry}/Orvane USB adapter#W11" # and takes it again
# Busy (right) or unplugged (wrong): either ends the wait.
until grep -qE "W11: .* adapter (busy|unplugged)" "${work}/out" ||
    ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.5
done
printf 'COM11\n' >"${standin_registry}/Orvane USB adapter#W11"
until [ "$(grep -c 'W11: .* programmed in ' "${work}/out")" -ge 2 ] ||
    grep -q 'W11: .* adapter unplugged' "${work}/out" || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.5
done
kill -INT "${flash_pid}"
wait "${flash_pid}" || status=$?
sed -i 's/\r$//' "${work}/out" "${work}/err"
twin_stop_all
check "an adapter that another program takes is said busy, never unplugged" bash -c "grep -q 'W11: .* adapter busy' '${work}/out' && ! grep -q 'W11: .* adapter unplugged' '${work}/out'"
check "and served each time it is free: its module programmed again (the station cannot know it)" bash -c "grep -qE '^W11 +2 +0 +0 +0\$' '${work}/out' && grep -q '\"memory_matches_image\": true' '${work}/busy11.json'"
check "adapters that share a serial number are named and left out" bash -c "grep -q 'DUP: .* left out: 2 adapters share this serial number' '${work}/out' && grep -qE '^DUP +0 +0 +0 +0 +left out: 2 adapters share this serial number\$' '${work}/out' && grep -q '\"blocks_written\": 0,' '${work}/dup12.json' && grep -q '\"blocks_written\": 0,' '${work}/dup13.json'"
check "so the station ends with status 2" [ "${status}" -eq 2 ]

twin_start 9 "Orvane USB adapter" "${work}/noreply.json" --random-faults noreply=1
flash with-dll --no-tones --journal "$(winepath -w "${work}/failed.jsonl")"
twin_stop_all
check "a module that never answers ends with status 1" [ "${status}" -eq 1 ]
check "and the failure line" has out "${failure}"
echo 'not a line of the journal' >>"${work}/failed.jsonl"
flash with-dll --report "$(winepath -w "${work}/failed.jsonl")"
check "--journal FILE keeps the failed run, and --report FILE reads it" bash -c "[ ${status} -eq 0 ] && grep -qE '^total +0 +1 +0 +0 +- *$' '${work}/out'"
check "skipping the foreign line with a warning" bash -c "grep -q 'line 2: damaged' '${work}/err'"

twin_start 9 "Orvane USB adapter" "${work}/unplug.json" --unplug-after 400
flash with-dll --no-tones
twin_stop_all
check "an unplug in the middle of a run ends with the failure line" has out "${failure}"
check "and not with success" bash -c "! grep -qF '${success}' '${work}/out'"

# The stand-in build beside a real adapter: an entry of the stand-in DLL with FTDI's USB
# vendor and product id (0403:6001, after its port) stands for one, a twin with a module
# behind it. Each action that opens an adapter leaves it alone (its twin saw no open and
# no byte) and says why on standard error.
check "the stage's build carries the stand-in image" \
    grep -qx 'DOZ_FIRMWARE_IS_STAND_IN:INTERNAL=true' build/windows/CMakeCache.txt
fence="so the real 'Orvane USB adapter' is left alone"
real_twin() {
    twin_start 11 "Orvane USB adapter#F1" "${work}/real.json"
    printf 'COM11 0403:6001\n' >"${standin_registry}/Orvane USB adapter#F1"
}
untouched() {
    grep -qE '"host_opens": 0(,|$)' "${work}/real.json" &&
        grep -qE '"bytes_received": 0(,|$)' "${work}/real.json"
}
for action in "--no-tones" "--serial F1 --no-tones" "--all --no-tones" "--query" "--list"; do
    real_twin
    # shellcheck disable=SC2086 # the action's words are the arguments
    flash with-dll ${action}
    twin_stop_all
    check "the stand-in build's doz-flash.exe ${action} leaves a real adapter alone and says why" \
        bash -c "[ ${status} -eq 2 ] && grep -qF \"${fence}\" '${work}/err' && ! grep -q F1 '${work}/out'"
    check "its twin saw no open and no byte" untouched
done
# The station: once it serves the test device, it has listed the adapters, and a station
# that took the real one would name it in its table.
real_twin
twin_start 9 "Orvane USB adapter#W9" "${work}/fence9.json" --no-module
status=0
fresh_outputs
wine "${work}/with-dll/doz-flash.exe" --watch --no-tones >"${work}/out" 2>"${work}/err" </dev/null &
flash_pid=$!
until grep -q "W9: .*adapter plugged in" "${work}/out" || ! kill -0 "${flash_pid}" 2>/dev/null; do
    sleep 0.2
done
kill -INT "${flash_pid}"
wait "${flash_pid}" || status=$?
sed -i 's/\r$//' "${work}/out" "${work}/err"
twin_stop_all
check "the stand-in build's --watch serves the test device and leaves the real adapter alone" \
    bash -c "[ ${status} -eq 0 ] && grep -qE '^W9 +0 +0 +0 +0\$' '${work}/out' && ! grep -q F1 '${work}/out' && grep -qF \"${fence}\" '${work}/err'"
check "its twin saw no open and no byte" untouched
# The window opens the adapter as it starts: once it shows, that open has been tried.
mkdir "${work}/fence-window"
cp build/windows/app/doz-programmer.exe build/windows/tests/windows/doz-window-probe.exe \
    build/windows/tests/windows/standin/FTD2XX.DLL "${work}/fence-window/"
real_twin
fresh_outputs
wine "${work}/fence-window/doz-programmer.exe" >"${work}/out" 2>"${work}/err" </dev/null &
window_pid=$!
# The window shows in well under a second; the 60 s only end the stage should it never show.
status=0
wine "${work}/fence-window/doz-window-probe.exe" wait 60000 </dev/null >/dev/null 2>&1 || status=$?
fence_window=$(xdotool search --name 'Программатор для DOZ Iviro' | head -n 1)
if [ -z "${fence_window}" ] || ! xdotool windowfocus --sync "${fence_window}" key alt+F4; then
    kill "${window_pid}" 2>/dev/null || true
fi
wait "${window_pid}" || true
sed -i 's/\r$//' "${work}/err"
twin_stop_all
check "the stand-in build's window leaves a real adapter alone as it starts and says why" \
    bash -c "[ ${status} -eq 0 ] && grep -qF \"${fence}\" '${work}/err'"
check "its twin saw no open and no byte" untouched

flash without-dll --no-tones
check "without FTD2XX.DLL: status 2" [ "${status}" -eq 2 ]
check "naming FTDI's driver" has err "FTDI's D2XX driver is not installed"
flash without-dll --list
check "--list without FTD2XX.DLL: status 2" [ "${status}" -eq 2 ]

scripts/windows-window-tests.sh build/windows "${DOZ_SIM}" || failed=1

echo "=== the installer under wine ==="
scripts/test-windows-installer.sh build/windows || failed=1

[ "${failed}" -eq 0 ]
echo "=== Windows stage passed ==="
