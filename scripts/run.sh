#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the device twin (paced
# like a real adapter, holding the built-in image as its reference) and opens the
# programmer's window against it. When the window closes, the twin is stopped and
# its verdict printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOZ_BUILD_TESTS=OFF \
    -DDOZ_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target doz-sim doz-programmer

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display to open the programmer's window on. Run it in a virtual one:"
    echo "    xvfb-run -a -s '-screen 0 1280x800x24' ./scripts/run.sh"
    exit 1
fi

work=$(mktemp -d)
verdict="$work/verdict.json"
ready="$work/ready"
build/release/sim/doz-sim --pace --verdict "$verdict" --ready-file "$ready" &
twin=$!
trap 'kill -TERM "$twin" 2>/dev/null || true; rm -rf "$work"' EXIT
# The twin writes its ready file once its adapter is registered; give up if it
# ends first or takes longer than any start should.
for _ in $(seq 100); do
    [ -e "$ready" ] && break
    if ! kill -0 "$twin" 2>/dev/null; then
        echo "The device twin ended before it was ready." >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -e "$ready" ]; then
    echo "The device twin did not get ready within 10 s." >&2
    exit 1
fi

status=0
build/release/app/doz-programmer || status=$?

kill -TERM "$twin" 2>/dev/null || true
wait "$twin" 2>/dev/null || true
echo "Device twin verdict:"
if [ -s "$verdict" ]; then
    cat "$verdict"
    echo
else
    echo "(the twin wrote none)"
fi
exit "$status"
