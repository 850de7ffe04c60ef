#!/usr/bin/env bash
# Installs what is missing, checks the format, then builds and runs every test twice: under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer; finally
# builds, lints and tries out the Debian package.
# Any failing test or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
# One format for the whole tree: a file that clang-format would change fails the run.
echo "=== format check ==="
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
for san in address thread; do
    bench=OFF
    [ "$san" = address ] && bench=ON # benchmarks are built once, to keep them compiling
    echo "=== ${san} sanitizer build ==="
    cmake -S . -B "build/${san}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DDOZ_SANITIZE="${san}" -DDOZ_BUILD_BENCH="${bench}" >/dev/null
    cmake --build "build/${san}" -j "${jobs}"
    echo "=== ${san} sanitizer tests ==="
    ctest --test-dir "build/${san}" --output-on-failure -j "${jobs}"
done
echo "=== Debian package ==="
scripts/package-check.sh
