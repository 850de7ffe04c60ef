#!/usr/bin/env bash
# Builds doz-flash.exe for 64-bit Windows on Debian (mingw-w64; installs what is
# missing) and packs dist/doz-programmer-<version>-windows-x64.zip: doz-flash.exe and
# the text on installing FTDI's D2XX driver. Extra arguments go to CMake, for example
# -DDOZ_FIRMWARE_IMAGE=/path/to/release.hex to build in the module's real program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-deps.sh
version=$(sed -n 's/^project(doz_programmer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tree=build/windows-dist
cmake -S . -B "${tree}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DDOZ_BUILD_TESTS=OFF \
    -DDOZ_BUILD_BENCH=OFF "$@"
cmake --build "${tree}" --target doz-flash -j 2

stage=$(mktemp -d)
trap 'rm -rf "${stage}"' EXIT
name="doz-programmer-${version}-windows-x64"
mkdir "${stage}/${name}"
x86_64-w64-mingw32-strip -o "${stage}/${name}/doz-flash.exe" "${tree}/flash/doz-flash.exe"
cp packaging/windows/INSTALL-DRIVER.txt "${stage}/${name}/"
# Only the system's DLLs: FTD2XX.DLL comes with FTDI's driver, never with the zip.
imports=$(x86_64-w64-mingw32-objdump -p "${stage}/${name}/doz-flash.exe" |
    sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for dll in ${imports}; do
    case "${dll}" in
    kernel32.dll | user32.dll | winmm.dll | msvcrt.dll) ;;
    *) echo "doz-flash.exe imports ${dll}, which is not a system DLL" >&2; exit 1 ;;
    esac
done
mkdir -p dist
rm -f "dist/${name}.zip"
(cd "${stage}" && zip -q -r -X "${OLDPWD}/dist/${name}.zip" "${name}")
echo "dist/${name}.zip: $(unzip -Z1 "dist/${name}.zip" | tr '\n' ' ')"
