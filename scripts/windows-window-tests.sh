#!/usr/bin/env bash
# doz-programmer.exe, the main window, under wine, driven as a user drives it (xdotool: a
# click on the big button, Escape, Enter, Alt+F4), with the window's controls read from
# outside by doz-window-probe.exe (their real texts, through the system), against device
# twins. Any failed check fails it (status 1).
#
# scripts/windows-window-tests.sh BUILD-TREE DOZ-SIM: BUILD-TREE the Windows tree whose
# programs and tests have been built, DOZ-SIM the Linux twin's program. It runs in the
# wine session that scripts/test-windows.sh starts (wine_up of scripts/wine-twin.sh:
# WINEPREFIX with its wineserver running) on that session's X display (DISPLAY, an Xvfb
# without a window manager), and starts and ends twins of its own there.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$1
DOZ_SIM=$2
[ -n "${DISPLAY:-}" ] || { echo "scripts/windows-window-tests.sh needs an X display" >&2; exit 1; }
source scripts/wine-twin.sh
twins_up
work=$(mktemp -d)
trap 'twins_down; rm -rf "${work}"' EXIT

failed=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok: ${what}"
    else
        echo "FAILED: ${what}"
        if [ -s "${work}/win-err" ]; then
            echo "--- the window's last standard error"
            cat "${work}/win-err"
        fi
        failed=1
    fi
}
matches() { grep -q '"memory_matches_image": true' "$1"; }

success="Программирование закончено"
start_line="Начало программирования"
mkdir "${work}/window"
cp "${tree}/app/doz-programmer.exe" "${tree}/tests/windows/doz-window-probe.exe" \
    "${tree}/tests/windows/standin/FTD2XX.DLL" "${work}/window/"

# The probe's lines (a Windows program's end in CR LF) and its status; what it says on
# standard error (the window not there) goes to the stage's.
probe() {
    wine "${work}/window/doz-window-probe.exe" "$@" </dev/null | sed 's/\r$//'
    return "${PIPESTATUS[0]}"
}
probe_ok() { wine "${work}/window/doz-window-probe.exe" "$@" </dev/null >/dev/null; }
# No message box is open, and the window is there (the probe's status 1: with no window
# it says 2).
no_dialog() {
    local status=0
    probe_ok dialog || status=$?
    [ "${status}" -eq 1 ]
}
# The window's layout at DPI pixels per inch: the probe ends with status 0, every check it
# prints passed, and every control's position was among them.
layout_ok() { # layout_ok DPI
    local status=0 name
    probe layout "$1" >"${work}/layout$1" || status=$?
    [ "${status}" -eq 0 ] || { echo "the layout probe ended with status ${status}"; return 1; }
    ! grep -v '^ok: ' "${work}/layout$1" || return 1
    for name in btnStartTest Log Bar1 Button1 StaticText2 Label1 Label2 Label3; do
        grep -q "^ok: ${name} at .*: position " "${work}/layout$1" ||
            { echo "no check of ${name}'s position"; return 1; }
    done
}

# Starts the programmer and waits for its window. The window shows in well under a
# second with the stage's wineserver up (0.4 s here); the 60 s only end the stage
# should it never show.
window_start() {
    # Emptied here: the background child opens them only once it runs (see test-windows.sh).
    : >"${work}/win-out"
    : >"${work}/win-err"
    wine "${work}/window/doz-programmer.exe" >"${work}/win-out" 2>"${work}/win-err" </dev/null &
    window_pid=$!
    probe_ok wait 60000 || { echo "FAILED: the window did not show"; failed=1; }
    window_id=$(xdotool search --name 'Программатор для DOZ Iviro' | head -n 1)
}
# A key as the user types it: the X input focus goes to the window first (there is no
# window manager to give it), then the key is typed.
key_to() { # key_to XWINDOW KEY
    xdotool windowfocus --sync "$1"
    xdotool key "$2"
}
click_start_button() { # the big button's middle: 210, 37 at 120 pixels per inch
    xdotool mousemove --window "${window_id}" $((210 * $1 / 120)) $((37 * $1 / 120)) click 1
}
# Waits for the programmer's message box; its X window in $dialog_id.
wait_dialog() {
    dialog_id=""
    # A dialog opens within the handling of one key or click: at most one block of the
    # run (a few ms) after the key, plus wine's start of the probe; 100 looks at about
    # 0.3 s each leave room for the machine being slow many times over.
    for _ in $(seq 100); do
        probe dialog >"${work}/dialog" && break
    done
    dialog_id=$(xdotool search --name '^Error$' | head -n 1)
}
# Waits for the program to end after a close, which must end it by itself with status 0
# (a crash ends it with the exception's code). A close ends it within a second or two here
# (a run stops before its next block); the 300 looks of 0.2 s (a minute or more) only
# decide that it never will.
wait_end() { # wait_end WHAT
    local started=$SECONDS status=0
    for _ in $(seq 300); do
        kill -0 "${window_pid}" 2>/dev/null || break
        sleep 0.2
    done
    if kill -0 "${window_pid}" 2>/dev/null; then
        echo "the program did not end"
        kill -KILL "${window_pid}"
    fi
    wait "${window_pid}" 2>/dev/null || status=$?
    echo "the program ended $((SECONDS - started)) s after the close"
    check "$1 ends the program with status 0" [ "${status}" -eq 0 ]
}
log_has() { probe text Log >"${work}/log" && grep -qF -- "$1" "${work}/log"; }
# The percentage moves at least once a screen refresh while blocks go through (a block
# without faults takes a few ms; the run's longest wait of its own is 0.5 s at its
# start): 20 s with the same text is a stalled run, however slow the machine.
wait_run_end() {
    local last="" same=0 now
    while ! log_has "$1"; do
        now=$(probe text StaticText2)
        if [ "${now}" = "${last}" ]; then
            same=$((same + 2))
            [ "${same}" -ge 20 ] && { echo "the run stalled at ${now}"; return 1; }
        else
            same=0
            last=${now}
        fi
        sleep 2
    done
}
# Waits until a run is in its blocks (the percentage shows).
wait_blocks() {
    for _ in $(seq 200); do # 200 looks of about 0.3 s: the first block comes 0.5 s after the click
        [ -n "$(probe text StaticText2)" ] && return 0
    done
    return 1
}
# The twin's own count, at the verdict's top level (each module in its list has one too).
blocks_written() { grep -oE '^ {4}"blocks_written": [0-9]+' "$1" | grep -oE '[0-9]+$'; }
# For the checks, which run in a shell of their own.
export work
export -f probe probe_ok no_dialog blocks_written

echo "=== doz-programmer.exe's window under wine and Xvfb ==="

# The layout at 144 pixels per inch (wine's LogPixels), and the mode query when no module
# answers at node 3.
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 </dev/null
twin_start 9 "Orvane USB adapter" "${work}/nomodule.json" --no-module
window_start
check "at 144 pixels per inch the controls' rectangles are the design's scaled from 120" \
    layout_ok 144
probe click Button1
wait_dialog
check "the mode query without a module shows the connect hint" bash -c "diff <(printf 'Error\nПодключите систему к компьютеру и войдите в режим программирования\nOK\n') '${work}/dialog'"
key_to "${dialog_id}" space # OK
check "OK closes it and the log box stays empty" bash -c "no_dialog && log=\$(probe text Log) && [ -z \"\${log}\" ]"
key_to "${window_id}" alt+F4
wait_end "Alt+F4 after the mode query"
twin_stop_all
wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1 </dev/null

# The whole paced run, with an Escape answered Cancel on the way.
twin_start 9 "Orvane USB adapter" "${work}/window-paced.json" --pace
window_start
check "at 96 pixels per inch too" layout_ok 96
click_start_button 96
wait_blocks || true
key_to "${window_id}" Escape
wait_dialog
check "Escape asks whether to stop" bash -c "diff <(printf 'Error\nОстановить программирование\nCancel\nOK\n') '${work}/dialog'"
key_to "${dialog_id}" Escape # Cancel
wait_run_end "${success}" || true
probe text Log >"${work}/log"
probe text StaticText2 >"${work}/percent"
probe position >"${work}/position"
check "the run went on after Cancel and its closing line came" bash -c "[ \$(wc -l <'${work}/log') -eq 2 ] && grep -qE '^${start_line} .+' '${work}/log' && tail -n 1 '${work}/log' | grep -qE '^${success} [0-9]'"
check "the percentage shows 100% and the bar its end" bash -c "[ \"\$(cat '${work}/percent')\" = '100%' ] && [ \"\$(cat '${work}/position')\" = 53248 ]"
key_to "${window_id}" alt+F4
wait_end "Alt+F4 after a whole run"
twin_stop_all
check "the twin's memory equals the image" matches "${work}/window-paced.json"

# Escape answered OK in a run, then the mode query with the module.
twin_start 9 "Orvane USB adapter" "${work}/window-stop.json" --mode-byte 1
window_start
click_start_button 96
wait_blocks || true
key_to "${window_id}" Escape
wait_dialog
check "Escape in a run asks again" grep -qxF 'Остановить программирование' "${work}/dialog"
key_to "${dialog_id}" space # OK: the focused button, pressed on the key's release, so nothing of the key reaches the window
for _ in $(seq 100); do no_dialog && break; done # as long as wait_dialog's
# The run ends before its next block once the box has returned, and then shows its last
# progress. Under wine without a window manager the box's X window goes at once, but
# the window's thread may be held in the box's close up to a second longer (wine waits
# that long for a window manager's answer that never comes). A running run moves the
# percentage every screen refresh, so one that stands still for 2 s, twice that hold,
# is a run that has ended (at most 100 looks of ~0.3 s: as long as wait_dialog's).
percent_now=$(probe text StaticText2)
still_since=$(date +%s%N)
for _ in $(seq 100); do
    [ $(($(date +%s%N) - still_since)) -ge 2000000000 ] && break
    percent_then=${percent_now}
    percent_now=$(probe text StaticText2)
    [ "${percent_now}" = "${percent_then}" ] || still_since=$(date +%s%N)
done
echo "${percent_now}" >"${work}/percent1"
sleep 2 # the ended run's percentage must not move again: 2 s is over a hundred refreshes
probe text StaticText2 >"${work}/percent2"
probe position >"${work}/stop-position"
probe text Log >"${work}/log"
echo "percentage after OK: $(cat "${work}/percent1"), 2 s later $(cat "${work}/percent2")"
check "Escape with OK stops the run without a closing line" bash -c "diff -q '${work}/percent1' '${work}/percent2' && [ \$(wc -l <'${work}/log') -eq 1 ] && grep -qF '${start_line}' '${work}/log'"
probe click Button1
for _ in $(seq 100); do log_has "Обновление ПО" && break; done # as long as wait_dialog's
check "the mode query logs the module's answer" bash -c "[ \"\$(tail -n 1 '${work}/log')\" = 'Обновление ПО' ]"
key_to "${window_id}" alt+F4
wait_end "Alt+F4 after a stopped run"
twin_stop_all
check "and the twin's memory was not all written" bash -c "[ \$(blocks_written '${work}/window-stop.json') -lt 6656 ]"
# Without faults every block is written once, in order: the bar's last position is the
# address after the last block the module took, so the window shows where the run ended.
check "the bar shows the last block the twin took" bash -c "[ \$((\$(blocks_written '${work}/window-stop.json') * 8)) -eq \$(cat '${work}/stop-position') ]"

# The window closed in the middle of a run.
twin_start 9 "Orvane USB adapter" "${work}/window-close.json"
window_start
click_start_button 96
wait_blocks || true
key_to "${window_id}" alt+F4
wait_end "Alt+F4 during a run"
twin_stop_all
check "Alt+F4 during a run ends the program before the run's end" bash -c "[ \$(blocks_written '${work}/window-close.json') -gt 0 ] && [ \$(blocks_written '${work}/window-close.json') -lt 6656 ]"

[ "${failed}" -eq 0 ]
