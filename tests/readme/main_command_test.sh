#!/usr/bin/env bash
# The README's first command as a newcomer runs it on a machine without a display:
# ./scripts/run.sh must finish by itself, with status 0, the twin's verdict that the
# memory matches the image, and a picture of the window at 100 %. Then the same with a
# twin whose module never answers: the run fails, and so must the command.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
picture=build/run/window.png
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The longest run of one colour across a row of the picture, as a share of its width:
# the progress bar's filled part is the one long run of its highlight colour (blue).
bar_share() {
    convert "$1" -depth 8 txt:- | /usr/bin/python3 -c '
import re, sys
rows, width = {}, 0
for line in sys.stdin:
    m = re.match(r"(\d+),(\d+): \S+\s+#([0-9A-Fa-f]{6})", line)
    if m:
        x, y, c = int(m[1]), int(m[2]), m[3].upper()
        rows.setdefault(y, []).append(c)
        width = max(width, x + 1)
best = 0
for cells in rows.values():
    run = 1
    for a, b in zip(cells, cells[1:]):
        # The highlight is a blue, unlike the greys of frames and faces.
        blue = int(a[4:6], 16) - int(a[0:2], 16) > 0x40
        run = run + 1 if a == b and blue else 1
        best = max(best, run)
print(f"{best / width:.2f}")'
}

rm -f "$picture"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY ./scripts/run.sh >"$out/ok.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "run.sh ended with status $status"
grep -q '"memory_matches_image": true' "$out/ok.log" || fail "no verdict that the memory matches"
grep -q "picture of the window: .*window.png" "$out/ok.log" || fail "the output names no picture"
if [ -f "$picture" ]; then
    share=$(bar_share "$picture")
    # A full bar spans nearly the window's width (the frame's margins aside); one stopped
    # early would be far shorter.
    awk -v s="$share" 'BEGIN { exit !(s >= 0.9) }' || fail "the picture's bar spans only $share of the window"
else
    fail "no picture at $picture"
fi
[ "$failed" -eq 0 ] || cat "$out/ok.log"

# Every request of the first block unanswered: five attempts, then the failure line.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY ./scripts/run.sh --random-faults noreply=1 >"$out/fail.log" 2>&1 ||
    status=$?
[ "$status" -ne 0 ] || { fail "run.sh ended with 0 over a module that never answered"; cat "$out/fail.log"; }
grep -q '"result":"failure"' "$out/fail.log" || { fail "the failed run was not reported"; cat "$out/fail.log"; }

if [ "$failed" -eq 0 ]; then
    echo "the README's main command without a display: ok"
    exit 0
fi
exit 1
