#!/usr/bin/env bash
# The window program's whole cost, as a user runs it: build/release/app/doz-programmer
# under /usr/bin/time against a paced doz-sim (--pace: the adapter chip's packets and
# USB latency), on an Xvfb display; the big button pressed with xdotool once the window
# is there, the window closed as a window manager closes it (WM_DELETE_WINDOW) once
# the run's journal line is written. Each round first runs doz-flash (the same run
# without a window) the same way against a fresh twin, so that the two are measured
# under the same load. Per run it prints the process's wall time (start to close), its
# user and system CPU, their share of that wall time and of the run's own (the
# journal's "seconds", the click to the run's end), the context switches and the load
# average; then the means, and the window's CPU against doz-flash's.
#
#   bench/app/window_process_bench.sh [ROUNDS] [BUILD_DIR]   (default 3 rounds of about
#   two minutes each, build/release)
#
# DOZ_WINDOW_ONLY=1 leaves doz-flash out. DOZ_WRAP, when set, is put before the window program inside /usr/bin/time: a
# profiler, for example DOZ_WRAP="perf record -g -o /tmp/window.data".
# Without a display it runs itself under xvfb-run. Needs doz-programmer, doz-flash and
# doz-sim built in BUILD_DIR; python3 (ctypes and the X library) closes the window.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}
build=${2:-build/release}
if [ -z "${DISPLAY:-}" ]; then
    # -noreset, as in scripts/run.sh: a window still starting is not dropped by a reset.
    exec xvfb-run -a -s '-screen 0 1280x800x24 -noreset' "$0" "$@"
fi
programmer=$(pwd)/${build}/app/doz-programmer
sim=$(pwd)/${build}/sim/doz-sim
flash=$(pwd)/${build}/flash/doz-flash
title='Программатор для DOZ Iviro'

work=$(mktemp -d)
twin=""
program=""
cleanup() {
    [ -n "${program}" ] && kill "${program}" 2>/dev/null
    [ -n "${twin}" ] && kill "${twin}" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "${work}"
}
trap cleanup EXIT

# close_window ID: sends the window the close request a window manager sends (Xvfb
# runs none), so that the program ends the way it does when the user closes it.
close_window() {
    python3 - "$1" <<'EOF'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.POINTER(Event)]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush(display)
x.XCloseDisplay(display)
EOF
}

# threads PID: each thread's CPU time so far (user + system, from /proc), the busiest
# first: the main thread, then the link's status and receive threads (named after the
# program), then Qt's.
threads() {
    local tick
    tick=$(getconf CLK_TCK)
    for stat in /proc/"$1"/task/*/stat; do
        # The name is in parentheses and may hold spaces: the fields after it are counted.
        sed -E 's/^([0-9]+) \((.*)\) (.*)$/\2|\1|\3/' "${stat}"
    done | awk -F'|' -v tick="${tick}" -v main="$1" '{ split($3, f, " ")
            printf "%.2f %s%s\n", (f[12] + f[13]) / tick, $1, ($2 == main ? " (main)" : "") }' |
        sort -rn | awk '$1 > 0 { printf "%s %s s; ", substr($0, index($0, " ") + 1), $1 }'
}

# start_twin DIR: a paced twin with its registry and the journal under DIR.
start_twin() {
    local dir=$1
    mkdir -p "${dir}/runtime" "${dir}/state"
    chmod 700 "${dir}/runtime"
    export XDG_RUNTIME_DIR=${dir}/runtime XDG_STATE_HOME=${dir}/state
    "${sim}" --pace --verdict "${dir}/verdict.json" --ready-file "${dir}/ready" \
        >/dev/null 2>&1 &
    twin=$!
    for _ in $(seq 100); do
        [ -e "${dir}/ready" ] && break
        sleep 0.1
    done
    [ -e "${dir}/ready" ] || { echo "the twin did not get ready" >&2; exit 1; }
}

# finish DIR NAME: stops the twin, checks the run and sets result to "wall user system
# voluntary involuntary run_seconds".
finish() {
    local dir=$1 journal=$1/state/doz-programmer/runs.jsonl
    kill -TERM "${twin}"
    wait "${twin}" || true
    twin=""
    grep -q '"result":"success"' "${journal}" || { echo "$2: the run did not succeed" >&2; exit 1; }
    grep -q '"memory_matches_image": true' "${dir}/verdict.json" ||
        { echo "$2: the module's memory is not the image" >&2; exit 1; }
    local seconds
    seconds=$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "${journal}")
    result="$(cat "${dir}/time") ${seconds}"
}

# The same run without a window: doz-flash, its progress one line per 10 %.
run_flash() {
    local dir=${work}/flash$1
    start_twin "${dir}"
    /usr/bin/time -o "${dir}/time" -f '%e %U %S %w %c' "${flash}" >/dev/null 2>&1 </dev/null ||
        { echo "doz-flash failed" >&2; exit 1; }
    finish "${dir}" doz-flash
}

run_window() {
    local dir=${work}/window$1
    start_twin "${dir}"
    local journal=${dir}/state/doz-programmer/runs.jsonl
    # shellcheck disable=SC2086 # DOZ_WRAP is a command line, split into its words
    /usr/bin/time -o "${dir}/time" -f '%e %U %S %w %c' ${DOZ_WRAP:-} "${programmer}" \
        >/dev/null 2>"${dir}/stderr" </dev/null &
    program=$!
    local id=""
    for _ in $(seq 300); do
        id=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) && [ -n "${id}" ] && break
        sleep 0.1
    done
    [ -n "${id}" ] || { echo "the window did not appear" >&2; exit 1; }
    local width
    width=$(xdotool getwindowgeometry "${id}" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    xdotool mousemove --window "${id}" $((width / 2)) 20 click 1
    # The run's end: its line in the journal (a run takes about a minute; give up after 10).
    for _ in $(seq 3000); do
        [ -s "${journal}" ] && break
        sleep 0.2
    done
    [ -s "${journal}" ] || { echo "the run did not end" >&2; exit 1; }
    threads "$(pgrep -P "${program}" -x doz-programmer || echo "${program}")" >"${dir}/threads"
    close_window "${id}"
    wait "${program}" || { echo "doz-programmer failed" >&2; exit 1; }
    program=""
    finish "${dir}" doz-programmer
}

# report NAME ROUND LOAD_BEFORE: prints the run in result and adds it to the totals.
declare -A total_cpu=() total_wall=() total_run=()
report() {
    local wall user system voluntary involuntary seconds cpu
    read -r wall user system voluntary involuntary seconds <<<"${result}"
    cpu=$(echo "${user} + ${system}" | bc -l)
    printf '%-14s %d: wall %.2f s (run %.2f s), CPU %.2f s (user %.2f, system %.2f) = %.2f %% of the wall, %.2f %% of the run; %d + %d switches; load %s -> %s\n' \
        "$1" "$2" "${wall}" "${seconds}" "${cpu}" "${user}" "${system}" \
        "$(echo "100 * ${cpu} / ${wall}" | bc -l)" "$(echo "100 * ${cpu} / ${seconds}" | bc -l)" \
        "${voluntary}" "${involuntary}" "$3" "$(cut -d' ' -f1 /proc/loadavg)"
    total_wall[$1]=$(echo "${total_wall[$1]:-0} + ${wall}" | bc -l)
    total_cpu[$1]=$(echo "${total_cpu[$1]:-0} + ${cpu}" | bc -l)
    total_run[$1]=$(echo "${total_run[$1]:-0} + ${seconds}" | bc -l)
}

echo "$(${programmer} --version | head -n 1), $(nproc) cores"
for i in $(seq "${runs}"); do
    if [ -z "${DOZ_WINDOW_ONLY:-}" ]; then
        load=$(cut -d' ' -f1 /proc/loadavg)
        run_flash "${i}"
        report doz-flash "${i}" "${load}"
    fi
    load=$(cut -d' ' -f1 /proc/loadavg)
    run_window "${i}"
    report doz-programmer "${i}" "${load}"
    echo "  threads before the close: $(cat "${work}/window${i}/threads")"
done
[ -n "${DOZ_WINDOW_ONLY:-}" ] && names=(doz-programmer) || names=(doz-flash doz-programmer)
for name in "${names[@]}"; do
    printf '%-14s mean of %d: wall %.2f s, CPU %.2f s = %.2f %% of the wall, %.2f %% of the run\n' \
        "${name}" "${runs}" "$(echo "${total_wall[${name}]} / ${runs}" | bc -l)" \
        "$(echo "${total_cpu[${name}]} / ${runs}" | bc -l)" \
        "$(echo "100 * ${total_cpu[${name}]} / ${total_wall[${name}]}" | bc -l)" \
        "$(echo "100 * ${total_cpu[${name}]} / ${total_run[${name}]}" | bc -l)"
done
[ -n "${DOZ_WINDOW_ONLY:-}" ] && exit 0
printf 'the window costs %.2f s of CPU more than doz-flash per run (%.2f x)\n' \
    "$(echo "(${total_cpu[doz-programmer]} - ${total_cpu[doz-flash]}) / ${runs}" | bc -l)" \
    "$(echo "${total_cpu[doz-programmer]} / ${total_cpu[doz-flash]}" | bc -l)"
