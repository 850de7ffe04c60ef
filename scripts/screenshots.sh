#!/usr/bin/env bash
# Remakes docs/window-windows-and-linux.png: the Win32 window (doz-programmer.exe under
# wine) beside the Qt window (doz-programmer on Linux), each after a whole run against
# its own device twin, on an Xvfb display of its own at 96 pixels per inch. Needs the
# Linux and Windows build trees that scripts/test-windows.sh makes (it builds what is
# missing).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/windows-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target doz-sim doz-programmer -j 2
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DDOZ_BUILD_BENCH=OFF >/dev/null
cmake --build build/windows --target doz-programmer standin_ftd2xx -j 2
DOZ_SIM=$(pwd)/build/release/sim/doz-sim

source scripts/wine-twin.sh
xvfb_up
work=$(mktemp -d)
trap 'wine_down; xvfb_down; rm -rf "${work}"' EXIT
wine_up
cp build/windows/app/doz-programmer.exe build/windows/tests/windows/standin/FTD2XX.DLL "${work}/"

# shoot NAME WINDOW-TITLE COMMAND...: starts the program, presses its big button, waits
# for the run's end (the twin ends once the programmer has been quiet for 3 s) and takes
# the window's picture.
shoot() {
    local name=$1 title=$2
    shift 2
    twin_start 9 "Orvane USB adapter" "${work}/${name}.json" --exit-when-idle 3
    local twin=${twin_pids[-1]}
    "$@" >/dev/null 2>&1 </dev/null &
    local program=$!
    local id=""
    for _ in $(seq 600); do
        id=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) && [ -n "${id}" ] && break
        sleep 0.1
    done
    sleep 1 # the first picture drawn
    local width
    width=$(xdotool getwindowgeometry "${id}" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    xdotool mousemove --window "${id}" $((width / 2)) 20 click 1
    wait "${twin}" || true
    sleep 1
    import -window "${id}" "${work}/${name}.png"
    kill "${program}" 2>/dev/null || true
    wait "${program}" 2>/dev/null || true
    twin_stop_all
    grep -q '"memory_matches_image": true' "${work}/${name}.json"
}

shoot windows 'Программатор для DOZ Iviro' wine "${work}/doz-programmer.exe"
XDG_RUNTIME_DIR=${twin_tmp} shoot linux 'Программатор для DOZ Iviro' \
    build/release/app/doz-programmer -platform xcb

mkdir -p docs
convert "${work}/windows.png" "${work}/linux.png" -bordercolor white -border 8 +append \
    -strip -colors 128 docs/window-windows-and-linux.png
echo "docs/window-windows-and-linux.png"
