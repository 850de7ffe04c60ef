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
    echo "    xvfb-run -a -s '-screen 0 1280x800x24' scripts/run.sh"
    exit 1
fi

verdict=$(mktemp --suffix=.json)
build/release/sim/doz-sim --pace --verdict "$verdict" &
twin=$!
trap 'kill "$twin" 2>/dev/null || true' EXIT
# The twin is ready once it has registered its adapter.
for _ in $(seq 50); do
    build/release/sim/doz-sim --is-registered >/dev/null 2>&1 && break
    sleep 0.1
done

build/release/app/doz-programmer || true

kill -TERM "$twin" 2>/dev/null || true
wait "$twin" 2>/dev/null || true
trap - EXIT
echo "Device twin verdict:"
cat "$verdict"
rm -f "$verdict"
