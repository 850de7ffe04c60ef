#!/usr/bin/env bash
# Installs what is missing, checks the format, builds, lints and tries out the Debian
# package; then, while the README's main command (tests/readme) and the Windows stage
# (cross-built, tested under wine: scripts/test-windows.sh) run in the background, builds
# and runs every test twice: under AddressSanitizer with UndefinedBehaviorSanitizer (then
# runs clang-tidy with that tree's compile commands), and under ThreadSanitizer; last,
# builds the fuzz targets with clang and runs each for a minute.
# Any failing test, sanitizer report or fuzzer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The Windows stage's packages too, now: it runs in the background beside the rest.
scripts/windows-deps.sh
jobs=$(nproc)
# One format for the whole tree: a file that clang-format would change fails the run.
echo "=== format check ==="
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

sleeper_pids=()
# A stage that fails ends the run; what runs in the background ends with it.
load_pid=
# A stage that fails ends the run; what runs in the background ends with it (the proofs
# under load end their workers as they go).
trap 'kill "${sleeper_pids[@]}" "${background_pids[@]}" ${load_pid} 2>/dev/null || true' EXIT
background_pids=()

# The Release tree that the package, the README's main command and the Windows stage's
# twin share.
echo "=== Debian package ==="
scripts/package-check.sh

# Two stages that mostly wait run in the background from here on, beside the builds: the
# README's first command as a newcomer runs it without a display (a paced run), and the
# Windows stage (its cross-build, then paced runs under wine).
tests/readme/main_command_test.sh >build/main-command.log 2>&1 &
main_command_pid=$!
DOZ_SIM=$(pwd)/build/run/sim/doz-sim scripts/test-windows.sh >build/windows-stage.log 2>&1 &
windows_pid=$!
background_pids=("$main_command_pid" "$windows_pid")

# The proofs under faults (label "faults"), the station's and doz-flash's tests (labels
# "station" and "flash") and the emulated USB adapters' whole runs (label "usb", whose
# runs wait 3 ms after every request) mostly sleep: each tree runs them in the
# background, with many more jobs than cores, while the rest goes on.
sleepers='^(faults|station|flash|usb)$'
for san in address thread; do
    # Benchmarks are built once, to keep them compiling: in the ThreadSanitizer tree,
    # whose compiles cost less than half of the other's.
    bench=OFF
    [ "$san" = thread ] && bench=ON
    # Line tables (-g1) rather than full debug information: a sanitizer's report needs
    # only functions, files and lines, and the full information took about a third
    # more compile time. AddressSanitizer with UndefinedBehaviorSanitizer at -O1 (the
    # level AddressSanitizer's documentation suggests): their checks made -O2 compiles
    # take about 2.5 times ThreadSanitizer's, and -O1 takes a third less.
    opt=-O2
    [ "$san" = address ] && opt=-O1
    echo "=== ${san} sanitizer build ==="
    cmake -S . -B "build/${san}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${opt} -g1 -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="${opt} -g1 -DNDEBUG" \
        -DDOZ_SANITIZE="${san}" -DDOZ_BUILD_BENCH="${bench}" >/dev/null
    cmake --build "build/${san}" -j "${jobs}"
    # The test lists are found by running each test program; done once here, before two
    # ctest runs share the tree, so that they never write the same list file at once
    # (which loses or doubles tests).
    ctest --test-dir "build/${san}" -N >/dev/null
    scripts/ctest-no-skips.sh --test-dir "build/${san}" --output-on-failure -L "${sleepers}" -j 20 \
        >"build/${san}/sleepers.log" 2>&1 &
    sleeper_pids+=($!)
    if [ "$san" = address ]; then
        # Load as a test condition, in its short form (one to two minutes of both cores
        # kept busy): the scripted late-reply proofs and two seeded episode rows, each row
        # reporting which premises the load broke; no failure with its premise met.
        scripts/proofs-under-load.sh --short "build/${san}" >"build/${san}/under-load.log" 2>&1 &
        load_pid=$!
    fi
    echo "=== ${san} sanitizer tests ==="
    scripts/ctest-no-skips.sh --test-dir "build/${san}" --output-on-failure -LE "${sleepers}" -j "${jobs}"
    if [ "$san" = address ]; then
        # The checks of .clang-tidy over the program's own sources (not the tests), with
        # this tree's compile commands: any finding fails the run.
        echo "=== clang-tidy ==="
        # Each source once: a file built into two libraries (a library and its test
        # seams' twin) has two compile commands, and clang-tidy checks a file once per
        # command it finds.
        mkdir -p "build/${san}/tidy"
        python3 -c 'import json, sys
seen, once = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        once.append(entry)
json.dump(once, open(sys.argv[2], "w"), indent=1)' \
            "build/${san}/compile_commands.json" "build/${san}/tidy/compile_commands.json"
        run-clang-tidy -quiet -j "${jobs}" -p "build/${san}/tidy" \
            "^$(pwd)/(adapter|app|d2xx|eventlog|flash|journal|linedb|messages|platform|sim)/.*\.cpp\$" \
            >"build/${san}/tidy.log" 2>&1 || { cat "build/${san}/tidy.log"; exit 1; }
        if grep -q 'warning:' "build/${san}/tidy.log"; then
            grep -A3 'warning:' "build/${san}/tidy.log"
            exit 1
        fi
    fi
done

echo "=== fuzz targets ==="
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDOZ_BUILD_FUZZ=ON -DDOZ_BUILD_TESTS=OFF -DDOZ_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "${jobs}" --target fuzz_targets
targets=(receive decode frame intelhex journal)
pids=()
for target in "${targets[@]}"; do
    # A scratch corpus seeded from the committed one, which stays as it is.
    rm -rf "build/fuzz/corpus-${target}"
    mkdir -p "build/fuzz/corpus-${target}"
    "build/fuzz/fuzz/${target}_fuzz" -max_total_time=60 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/${target}-" "build/fuzz/corpus-${target}" \
        "fuzz/corpus/${target}" >"build/fuzz/${target}.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    log="build/fuzz/${targets[$i]}.log"
    if wait "${pids[$i]}"; then
        echo "${targets[$i]}: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
    else
        failed=1
        echo "${targets[$i]}: finding, see ${log}"
        tail -n 60 "$log"
    fi
done
[ "$failed" -eq 0 ]

failed=0
for i in 0 1; do
    san=$([ "$i" -eq 0 ] && echo address || echo thread)
    wait "${sleeper_pids[$i]}" || failed=1
    echo "=== ${san} sanitizer proofs under faults, station, doz-flash and USB tests ==="
    cat "build/${san}/sleepers.log"
done
wait "$load_pid" || failed=1
echo "=== address sanitizer proofs under load (short form) ==="
cat build/address/under-load.log
wait "$main_command_pid" || failed=1
echo "=== the README's main command without a display ==="
cat build/main-command.log
# The Windows stage: cross-built with mingw-w64, tested under wine against the twin.
wait "$windows_pid" || failed=1
echo "=== Windows stage ==="
cat build/windows-stage.log
[ "$failed" -eq 0 ]
