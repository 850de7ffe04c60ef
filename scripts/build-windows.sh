#!/usr/bin/env bash
# Builds doz-programmer.exe (the window) and doz-flash.exe for 64-bit Windows on
# Debian (mingw-w64; installs what is missing), and puts into dist/ the installer,
# doz-programmer-<version>-setup.exe (-stand-in-setup.exe for a build with the
# stand-in image), and, for those who do not install, the zip
# doz-programmer-<version>-windows-x64.zip: both programs and the text on installing
# FTDI's D2XX driver. Both come from packaging/windows (targets windows_installer and
# windows_zip), which strips the programs and checks that they import only Windows'
# own DLLs. Extra arguments go to CMake, for example
# -DDOZ_FIRMWARE_IMAGE=/path/to/release.hex to build in the module's real program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-deps.sh
tree=build/windows-dist
cmake -S . -B "${tree}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DDOZ_BUILD_TESTS=OFF \
    -DDOZ_BUILD_BENCH=OFF "$@"
cmake --build "${tree}" --target windows_installer windows_zip -j 2

mkdir -p dist
rm -f dist/doz-programmer-*-setup.exe dist/doz-programmer-*-windows-x64.zip
cp "${tree}"/packaging/windows/doz-programmer-*-setup.exe \
    "${tree}"/packaging/windows/doz-programmer-*-windows-x64.zip dist/
for file in dist/*.zip; do
    echo "${file}: $(unzip -Z1 "${file}" | tr '\n' ' ')"
done
ls dist/*-setup.exe
