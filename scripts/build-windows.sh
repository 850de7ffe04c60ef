#!/usr/bin/env bash
# Builds doz-programmer.exe (the window) and doz-flash.exe for 64-bit Windows on
# Debian (mingw-w64; installs what is missing), and puts into dist/ the installer,
# doz-programmer-<version>-setup.exe (-stand-in-setup.exe for a build with the
# stand-in image), and, for those who do not install, the zip
# doz-programmer-<version>-windows-x64.zip: both programs and the text on installing
# FTDI's D2XX driver. Extra arguments go to CMake, for example
# -DDOZ_FIRMWARE_IMAGE=/path/to/release.hex to build in the module's real program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-deps.sh
version=$(sed -n 's/^project(doz_programmer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tree=build/windows-dist
cmake -S . -B "${tree}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DDOZ_BUILD_TESTS=OFF \
    -DDOZ_BUILD_BENCH=OFF "$@"
# The installer's target builds both programs and strips them into programs/, from
# where the zip takes them too.
rm -f "${tree}"/packaging/windows/doz-programmer-*-setup.exe
cmake --build "${tree}" --target windows_installer -j 2
programs=${tree}/packaging/windows/programs
installer=$(find "${tree}/packaging/windows" -maxdepth 1 -name 'doz-programmer-*-setup.exe')

# Only the system's DLLs: FTD2XX.DLL comes with FTDI's driver, never with the programs.
for exe in doz-programmer.exe doz-flash.exe; do
    imports=$(x86_64-w64-mingw32-objdump -p "${programs}/${exe}" |
        sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
    for dll in ${imports}; do
        case "${dll}" in
        kernel32.dll | user32.dll | gdi32.dll | comctl32.dll | uxtheme.dll | shell32.dll | \
            shlwapi.dll | ole32.dll | oleaut32.dll | advapi32.dll | comdlg32.dll | \
            dwmapi.dll | winmm.dll | msvcrt.dll) ;;
        *) echo "${exe} imports ${dll}, which is not a system DLL" >&2; exit 1 ;;
        esac
    done
done

stage=$(mktemp -d)
trap 'rm -rf "${stage}"' EXIT
name="doz-programmer-${version}-windows-x64"
mkdir "${stage}/${name}"
cp "${programs}/doz-programmer.exe" "${programs}/doz-flash.exe" \
    packaging/windows/INSTALL-DRIVER.txt "${stage}/${name}/"
mkdir -p dist
rm -f "dist/${name}.zip" dist/doz-programmer-*-setup.exe
(cd "${stage}" && zip -q -r -X "${OLDPWD}/dist/${name}.zip" "${name}")
cp "${installer}" dist/
echo "dist/${name}.zip: $(unzip -Z1 "dist/${name}.zip" | tr '\n' ' ')"
echo "dist/${installer##*/}"
