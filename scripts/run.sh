#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the device twin (paced like a
# real adapter, holding the built-in image as its reference) and opens the programmer's
# window against it; when the window closes, stops the twin, prints its verdict and ends
# with 0 only when the module's memory matches the image.
#
# With a display the window is the user's: press the large button, and close the window
# for the verdict. Without one the window opens on a virtual screen of its own (Xvfb),
# where this script does what the user would, through the X server: it presses the
# button, waits for the run's end, and closes the window as a window manager does.
# Either way the final window is saved as a picture (build/run/window.png).
#
# Arguments go to the twin (doz-sim), e.g. --fault 12:noreply; `man doz-sim` lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tree=build/run
picture="$root/$tree/window.png"

# Decided before the long build, so that nobody waits minutes to learn how it will run.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    mode=display
else
    mode=virtual
fi
if [ "${DOZ_RUN_ON_VIRTUAL_SCREEN:-}" = 1 ]; then
    mode=inside # this script again, under xvfb-run (below)
fi

if [ "$mode" != inside ]; then
    echo "== installing what is missing, building doz-programmer, doz-sim, doz-flash in $tree"
    [ "$mode" = virtual ] && echo "   (no display: the window will run on a virtual screen of its own)"
    scripts/deps.sh
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOZ_BUILD_TESTS=OFF \
        -DDOZ_BUILD_BENCH=OFF >/dev/null
    cmake --build "$tree" -j "$(nproc)" --target doz-sim doz-programmer doz-flash | tail -n 1
    echo "   the programs: $tree/app/doz-programmer, $tree/flash/doz-flash, $tree/sim/doz-sim"
fi
if [ "$mode" = virtual ]; then
    # xvfb-run picks a free display number and gives the screen an access cookie.
    # -noreset: an X server resets whenever its last client leaves and drops a client
    # that connects meanwhile; the window, still starting, would be dropped when a
    # search for it (below) ends first.
    DOZ_RUN_ON_VIRTUAL_SCREEN=1 exec xvfb-run -a -s '-screen 0 1280x800x24 -nolisten tcp -noreset' \
        "$0" "$@"
fi

work=$(mktemp -d)
# The twin's registration and Qt's runtime files go to a private folder when the
# session has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
fi
verdict="$work/verdict.json"
ready="$work/ready"
# The run's journal line goes here rather than into the user's journal; it is also how
# this script learns that a run has ended.
export XDG_STATE_HOME="$work/state"
journal="$XDG_STATE_HOME/doz-programmer/runs.jsonl"
twin=
window=
watcher=
cleanup() {
    for pid in $watcher $window $twin; do kill -TERM "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

"$tree/sim/doz-sim" --pace --verdict "$verdict" --ready-file "$ready" "$@" &
twin=$!
# The twin writes its ready file once its adapter is registered; give up if it ends
# first or takes longer than any start should.
for _ in $(seq 100); do
    [ -e "$ready" ] && break
    if ! kill -0 "$twin" 2>/dev/null; then
        echo "The device twin ended before it was ready (see its message above)." >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -e "$ready" ]; then
    echo "The device twin did not get ready within 10 s." >&2
    exit 1
fi

runs_ended() { [ -f "$journal" ] && wc -l <"$journal" || echo 0; }

# The window's id, once it is shown: the X server's answer, not the program's.
find_window() {
    local id
    for _ in $(seq 300); do
        id=$(xdotool search --onlyvisible --pid "$window" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$window" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Saves the window as the X server shows it.
snap() {
    mkdir -p "$(dirname "$picture")"
    import -window "$1" "$picture" 2>/dev/null && echo "   picture of the window: $picture"
}

# Sends the window manager's close (WM_DELETE_WINDOW), which the window answers as a
# click on its close box; there is no window manager on the virtual screen to send it.
close_window() {
    # Debian's python, whose python3-xlib deps.sh installs (not some other python3 on PATH).
    /usr/bin/python3 - "$1" <<'EOF'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
event = protocol.event.ClientMessage(window=w, client_type=protocols,
                                     data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(event, event_mask=X.NoEventMask)
d.flush()
EOF
}

if [ "$mode" = display ]; then
    echo "== the programmer's window opens now: press its large button (\"Начать программирование\")"
    echo "   to program the twin's module; close the window when the run has ended for the"
    echo "   twin's verdict."
fi
status=0
"$tree/app/doz-programmer" &
window=$!
wid=$(find_window) || { wait "$window" || true; echo "The window did not appear." >&2; exit 1; }

if [ "$mode" = display ]; then
    # A picture after each run the user makes, the last one kept.
    (
        seen=0
        while kill -0 "$window" 2>/dev/null; do
            now=$(runs_ended)
            if [ "$now" -gt "$seen" ]; then
                seen=$now
                sleep 0.5 # the tones after the last line; the window is then at rest
                snap "$wid" >/dev/null || true
            fi
            sleep 0.5
        done
    ) &
    watcher=$!
    wait "$window" || status=$?
    wait "$watcher" 2>/dev/null || true
    watcher=
    [ -f "$picture" ] && echo "   picture of the window at the run's end: $picture"
else
    echo "== pressing the large button on the virtual screen (the run takes about a minute)"
    xdotool windowfocus --sync "$wid"
    xdotool key --clearmodifiers space
    # The run writes its journal line after its last log line and tones; a run takes
    # about a minute, a failed one less, and 10 minutes means something hangs.
    for _ in $(seq 6000); do
        [ "$(runs_ended)" -gt 0 ] && break
        kill -0 "$window" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$(runs_ended)" -eq 0 ]; then
        echo "The run did not end within 10 minutes." >&2
        status=1
    else
        grep -o '"result":"[a-z_]*"' "$journal" | tail -n 1 | sed 's/^/   the run ended: /'
    fi
    snap "$wid" || true
    echo "== closing the window"
    # SIGTERM closes it the same way, should the X server not pass the close on.
    close_window "$wid" || kill -TERM "$window"
    wait "$window" || status=$?
fi
window=

kill -TERM "$twin" 2>/dev/null || true
wait "$twin" 2>/dev/null || true
twin=
echo "== the device twin's verdict:"
if [ -s "$verdict" ]; then
    cat "$verdict"
    echo
else
    echo "(the twin wrote none)"
fi
if [ "$status" -ne 0 ]; then
    echo "The window ended with status $status." >&2
    exit "$status"
fi
if grep -q '"memory_matches_image": *true' "$verdict" 2>/dev/null; then
    echo "== the module's memory matches the image: programmed."
    exit 0
fi
echo "== the module's memory does not match the image." >&2
exit 1
