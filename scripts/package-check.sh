#!/usr/bin/env bash
# Builds the Debian package from a Release tree, lints it, unpacks it into a scratch
# root and programs the installed device twin with the installed doz-flash: the
# module's memory must match the image.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tree of the README's main command (scripts/run.sh), configured alike: one Release
# build serves both.
tree=build/run
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOZ_BUILD_TESTS=OFF \
    -DDOZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$tree" -j "$(nproc)"
rm -f "$tree"/*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
deb=$(ls "$tree"/doz-programmer_*.deb)
echo "=== lintian ${deb} ==="
lintian --fail-on error,warning "$deb"

scratch=$(mktemp -d)
trap 'kill "${sim_pid:-}" 2>/dev/null || true; rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch/root"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# The run's journal line goes to the scratch root, not to the user's journal.
export XDG_STATE_HOME="$scratch/state"
"$scratch/root/usr/bin/doz-sim" --verdict "$scratch/verdict.json" --ready-file "$scratch/ready" \
    2>"$scratch/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -e "$scratch/ready" ] && break; sleep 0.1; done
echo "=== installed doz-flash against the installed doz-sim ==="
status=0
"$scratch/root/usr/bin/doz-flash" --no-tones || status=$?
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=
if [ "$status" -ne 0 ] || ! grep -q '"memory_matches_image": true' "$scratch/verdict.json"; then
    echo "doz-flash ended with status $status; the twin's verdict:" >&2
    cat "$scratch/verdict.json" "$scratch/sim.err" >&2 || true
    exit 1
fi
journal="$XDG_STATE_HOME/doz-programmer/runs.jsonl"
if [ "$(grep -c '"result":"success"' "$journal" 2>/dev/null)" != 1 ]; then
    echo "the installed doz-flash left no success line in its journal $journal" >&2
    exit 1
fi
"$scratch/root/usr/bin/doz-flash" --report "$journal"
for page in doz-programmer doz-flash doz-sim; do
    [ -f "$scratch/root/usr/share/man/man1/$page.1.gz" ] || { echo "no manual page for $page" >&2; exit 1; }
done
echo "package ok: installed doz-flash programmed the installed twin, memory matches, journal and manual pages in place"
