#!/usr/bin/env bash
# Runs the late-reply proofs and the fault matrix (tests/faults) with both cores kept busy
# by workers at the scripts' own priority, and prints per row: the episodes whose replies
# the faults made late or repeated (and any other reply past the link's cover), how many
# went out within the cover (premises met) and past it (broken), the successes over a
# differing memory that a broken premise explains (excused), the least time to spare of
# the replies and of the second copies within their cover (ms), and the failures. A row
# whose premise broke in more than a tenth of its episodes fails as "premise not met":
# the load took from it what it was to prove, which the table says, and which is no
# failure of the program.
#
#   scripts/proofs-under-load.sh [--short] [BUILD_TREE]
#
# BUILD_TREE (default build/address) must hold tests/faults/proof_test. --short runs the
# scripted rows and two seeded episode rows only (one to two minutes; CI runs that). The
# status is 0 when no row failed otherwise than by its premise: zero failures with
# premises met. The workers end with the script, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
if [ "${1:-}" = --short ]; then
    short=1
    shift
fi
tree=${1:-build/address}
bin="${tree}/tests/faults/proof_test"
if [ ! -x "$bin" ]; then
    echo "proofs-under-load: no ${bin}; build the proof_test target of ${tree} first" >&2
    exit 2
fi

if [ "$short" -eq 1 ]; then
    filter='Scripts/*:Episodes/*/Seed1:Episodes/*/Seed2'
else
    filter='Scripts/*:Episodes/*:Mixes/*:Profiles/*'
fi
# As ctest starts them (tests/CMakeLists.txt): offscreen, with the sanitizers' options.
export QT_QPA_PLATFORM=offscreen
root=$(pwd)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=${root}/tests/tsan.supp"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"

mapfile -t rows < <("$bin" --gtest_list_tests --gtest_filter="$filter" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
if [ "${#rows[@]}" -eq 0 ]; then
    echo "proofs-under-load: no rows match ${filter}" >&2
    exit 2
fi

logs=$(mktemp -d)
workers=()
pids=()
stop_workers() {
    if [ "${#workers[@]}" -gt 0 ]; then
        kill "${workers[@]}" 2>/dev/null || true
        wait "${workers[@]}" 2>/dev/null || true
        workers=()
    fi
}
# Stopped early, the script takes its rows with it.
stop_rows() {
    if [ "${#pids[@]}" -gt 0 ]; then
        kill "${pids[@]}" 2>/dev/null || true
        wait "${pids[@]}" 2>/dev/null || true
    fi
}
trap 'stop_workers; stop_rows; rm -rf "$logs"' EXIT
trap 'exit 130' INT TERM

# One busy worker per core, at the priority this script runs at, like the rows.
for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    workers+=($!)
done

# The rows mostly sleep: all of them at once, each in its own process (its own registry).
start=$(date +%s)
for i in "${!rows[@]}"; do
    "$bin" --gtest_filter="${rows[$i]}" >"${logs}/${i}.log" 2>&1 &
    pids+=($!)
done
statuses=()
for pid in "${pids[@]}"; do
    if wait "$pid"; then statuses+=(0); else statuses+=(1); fi
done
pids=()
stop_workers
seconds=$(($(date +%s) - start))

printf '%-40s %8s %5s %6s %7s %8s %8s %8s  %s\n' row episodes met broken excused reply/ms copy/ms failures verdict
bad=0
t_episodes=0 t_met=0 t_broken=0 t_excused=0 t_failures=0
for i in "${!rows[@]}"; do
    log="${logs}/${i}.log"
    read -r episodes met broken excused reply_margin copy_margin < <(sed -nE \
        's/.*\] premise: ([0-9]+) episodes, ([0-9]+) met, ([0-9]+) broken, ([0-9]+) excused; least margin of a reply ([0-9.]+|none)( ms)?, of a copy ([0-9.]+|none).*/\1 \2 \3 \4 \5 \7/p' \
        "$log" | head -n 1) || true
    [ "${reply_margin:-}" = none ] && reply_margin=
    [ "${copy_margin:-}" = none ] && copy_margin=
    not_met=$(grep -c '^premise not met:' "$log" || true)
    failures=$(($(grep -cE ': Failure$' "$log" || true) - not_met))
    # A row that ended without gtest's verdict (a sanitizer's report, a crash) failed too.
    if [ "${statuses[$i]}" -ne 0 ] && [ "$failures" -eq 0 ] && [ "$not_met" -eq 0 ]; then
        failures=1
    fi
    verdict=passed
    [ "$not_met" -gt 0 ] && verdict="premise not met"
    [ "$failures" -gt 0 ] && verdict=FAILED
    if [ "$verdict" = FAILED ]; then bad=1; fi
    # Scripts/OwedReplyScripts.NoLate.../LateFirstAttemptThenALostFrame: its group and row.
    printf '%-40s %8s %5s %6s %7s %8s %8s %8s  %s\n' "${rows[$i]%%/*}/${rows[$i]##*/}" \
        "${episodes:--}" "${met:--}" "${broken:--}" "${excused:--}" "${reply_margin:--}" \
        "${copy_margin:--}" "$failures" "$verdict"
    t_episodes=$((t_episodes + ${episodes:-0}))
    t_met=$((t_met + ${met:-0}))
    t_broken=$((t_broken + ${broken:-0}))
    t_excused=$((t_excused + ${excused:-0}))
    t_failures=$((t_failures + failures))
    unset episodes met broken excused reply_margin copy_margin
done
printf '%-40s %8s %5s %6s %7s %8s %8s %8s  %s\n' "all ${#rows[@]} rows, ${seconds} s under load" \
    "$t_episodes" "$t_met" "$t_broken" "$t_excused" "" "" "$t_failures" \
    "$([ "$bad" -eq 0 ] && echo 'no failures' || echo FAILED)"
# What went wrong, in the rows' own words.
for i in "${!rows[@]}"; do
    log="${logs}/${i}.log"
    if [ "${statuses[$i]}" -ne 0 ] || grep -q 'broken premise:' "$log"; then
        echo "--- ${rows[$i]}"
        grep -E 'Failure|premise|Expected|Which is|actual|success|failure|ERROR|WARNING: ThreadSanitizer' "$log" |
            head -n 40
    fi
done
exit "$bad"
