#!/usr/bin/env bash
# The installer under wine, in a fresh prefix of its own (wineboot, about 15 s): run
# silently (/S), it installs both programs, INSTALL-DRIVER.txt and the uninstaller and
# nothing else, makes the Start-menu entry and the uninstall key; the installed
# doz-flash.exe runs, and without FTDI's driver says so; both programs and the
# installer carry version information; the uninstaller, silent too, removes every
# file, the entry and the key, and leaves what it did not install; the installer's
# first page and doz-flash --version say whether the build carries the stand-in image, as
# the build's configuration has it. And the zip holds the same programs and
# INSTALL-DRIVER.txt.
#
# scripts/test-windows-installer.sh BUILD-TREE (the Windows tree whose windows_installer
# and windows_zip targets and tests have been built). Needs an X display, for the first
# page: scripts/test-windows.sh runs it on its Xvfb; alone, run it under xvfb-run -a.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$1
version=$(sed -n 's/^project(doz_programmer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
installer=$(find "${tree}/packaging/windows" -maxdepth 1 -name 'doz-programmer-*-setup.exe')
zip=${tree}/packaging/windows/doz-programmer-${version}-windows-x64.zip
programs=${tree}/packaging/windows/programs

export PATH="/usr/lib/wine:${PATH}"
export WINEDEBUG=-all
[ -n "${DISPLAY:-}" ] || { echo "scripts/test-windows-installer.sh needs an X display" >&2; exit 1; }
work=$(mktemp -d)
export WINEPREFIX=${work}/prefix
trap 'wineserver -k 2>/dev/null || true; rm -rf "${work}"' EXIT

failed=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok: ${what}"
    else
        echo "FAILED: ${what}"
        failed=1
    fi
}
# Every file under drive_c but the temporary folders (the uninstaller runs from a
# copy of itself there), as paths below drive_c.
files() {
    (cd "${WINEPREFIX}/drive_c" && find . \( -type f -o -type l \) ! -path '*/Temp/*' | sort)
}
# Runs a Windows program with its output in out and err (lines without the CR), its
# status in $status. On the display, a message box that silent mode failed to answer
# would wait for a user: the 120 s only turn that into a failure (status 124).
run() {
    status=0
    timeout 120 wine "$@" >"${work}/out" 2>"${work}/err" </dev/null || status=$?
    sed -i 's/\r$//' "${work}/out" "${work}/err"
}
version_info() { # version_info EXE: NAME=VALUE lines
    wrestool -x --raw --type=16 "$1" | python3 tests/windows/version_info.py
}

echo "installer: ${installer}"
check "the zip holds both programs, the driver text and the notice of software by others" bash -c \
    "[ \"\$(unzip -Z1 '${zip}' | LC_ALL=C sort | tr '\n' ' ')\" = 'doz-programmer-${version}-windows-x64/ doz-programmer-${version}-windows-x64/INSTALL-DRIVER.txt doz-programmer-${version}-windows-x64/THIRD-PARTY.txt doz-programmer-${version}-windows-x64/doz-flash.exe doz-programmer-${version}-windows-x64/doz-programmer.exe ' ] &&
     unzip -p '${zip}' '*/doz-programmer.exe' | cmp - '${programs}/doz-programmer.exe' &&
     unzip -p '${zip}' '*/doz-flash.exe' | cmp - '${programs}/doz-flash.exe'"
start=$(date +%s)
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w
echo "fresh prefix made in $(($(date +%s) - start)) s"
# A persistent server, and wine's services started with every output closed (started
# by a program below, they would hold its output open): each program then starts in a
# fraction of a second instead of about 3 s.
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit >/dev/null 2>&1 </dev/null
files >"${work}/before"

dir="Program Files/DOZ Iviro programmer"
dir_w="C:\\Program Files\\DOZ Iviro programmer"
shortcut="ProgramData/Microsoft/Windows/Start Menu/Programs/DOZ Iviro programmer.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\doz-programmer'

run "${installer}" /S
check "the silent installation ends with status 0" [ "${status}" -eq 0 ]
files >"${work}/installed"
comm -13 "${work}/before" "${work}/installed" >"${work}/new"
printf '%s\n' "./${dir}/INSTALL-DRIVER.txt" "./${dir}/THIRD-PARTY.txt" "./${dir}/doz-flash.exe" \
    "./${dir}/doz-programmer.exe" "./${dir}/uninstall.exe" "./${shortcut}" |
    sort >"${work}/expected"
check "it installs both programs, the driver text, the notice, the uninstaller and the Start-menu entry, nothing else" \
    diff "${work}/expected" "${work}/new"
check "the programs installed are the ones built" bash -c \
    "cmp '${programs}/doz-programmer.exe' '${WINEPREFIX}/drive_c/${dir}/doz-programmer.exe' &&
     cmp '${programs}/doz-flash.exe' '${WINEPREFIX}/drive_c/${dir}/doz-flash.exe'"
# A shell link holds its target as a local path (8-bit) and its icon's place as UTF-16.
lnk="${WINEPREFIX}/drive_c/${shortcut}"
check "the Start-menu entry starts the installed doz-programmer.exe, with its icon" bash -c \
    "strings -a '${lnk}' | grep -qxF '${dir_w}\doz-programmer.exe' &&
     strings -a -el '${lnk}' | grep -qF '${dir_w}\doz-programmer.exe'"
check "it removes nothing" bash -c "[ -z \"\$(comm -23 '${work}/before' '${work}/installed')\" ]"

run reg query "${key}"
cp "${work}/out" "${work}/key"
value() { grep -E "^ +$1 +REG_" "${work}/key" | sed -E "s/^ +$1 +REG_[A-Z_]+ +//"; }
check "the uninstall key is there" [ "${status}" -eq 0 ]
check "it names the uninstaller, also for a quiet removal" bash -c \
    "[ \"\$(grep -E '^ +UninstallString ' '${work}/key' | sed -E 's/.*REG_SZ +//')\" = '\"${dir_w}\\uninstall.exe\"' ] &&
     [ \"\$(grep -E '^ +QuietUninstallString ' '${work}/key' | sed -E 's/.*REG_SZ +//')\" = '\"${dir_w}\\uninstall.exe\" /S' ]"
check "with the version, the folder and the size" bash -c \
    "[ '$(value DisplayVersion)' = '${version}' ] && [ '$(value InstallLocation)' = '${dir_w}' ] &&
     [ \$(($(value EstimatedSize))) -ge 100 ]"

for exe in "${WINEPREFIX}/drive_c/${dir}/doz-programmer.exe" \
    "${WINEPREFIX}/drive_c/${dir}/doz-flash.exe" "${installer}"; do
    version_info "${exe}" >"${work}/version" || true
    check "${exe##*/} carries version information ${version}" bash -c \
        "grep -qxF 'FileVersion=${version}' '${work}/version' &&
         grep -qxF 'ProductVersion=${version}' '${work}/version' &&
         grep -qE '^FileDescription=DOZ Iviro programmer' '${work}/version'"
done

run "${WINEPREFIX}/drive_c/${dir}/doz-flash.exe" --version
check "the installed doz-flash.exe runs" bash -c \
    "[ ${status} -eq 0 ] && grep -qxF 'doz-flash ${version}' '${work}/out'"
cp "${work}/out" "${work}/version-out"
run "${WINEPREFIX}/drive_c/${dir}/doz-flash.exe" --list
check "and without FTDI's driver says it is missing, with status 2" bash -c \
    "[ ${status} -eq 2 ] && grep -qF \"FTDI's D2XX driver is not installed\" '${work}/err'"

# Which image the build carries, as its configuration decided (by the image's content):
# the program, the installer's name, its key and its first page must each say the same.
case "$(sed -n 's/^DOZ_FIRMWARE_IS_STAND_IN:INTERNAL=//p' "${tree}/CMakeCache.txt")" in
true) stand_in=yes ;;
false) stand_in=no ;;
*) echo "FAILED: ${tree}/CMakeCache.txt does not say whether the image is the stand-in"; exit 1 ;;
esac
echo "the build carries the stand-in image: ${stand_in}"
if [ "${stand_in}" = yes ]; then
    check "doz-flash --version says it carries the stand-in" \
        grep -qxF "firmware image: the stand-in, not the module's real program (real adapters are left alone)" "${work}/version-out"
else
    check "doz-flash --version names the module's release" \
        grep -qxF 'firmware image: release P.54 of 9 February 2011' "${work}/version-out"
fi
if [ "${stand_in}" = yes ]; then
    check "a stand-in build says so in the installer's name and in the key" bash -c \
        "[[ '${installer##*/}' == doz-programmer-${version}-stand-in-setup.exe ]] &&
         [ '$(value DisplayName)' = 'DOZ Iviro programmer (stand-in firmware image)' ]"
else
    check "the installer's name and the key's name" bash -c \
        "[[ '${installer##*/}' == doz-programmer-${version}-setup.exe ]] &&
         [ '$(value DisplayName)' = 'DOZ Iviro programmer' ]"
fi

# What the user put beside the programs stays, and the folder with it.
echo "the user's own" >"${WINEPREFIX}/drive_c/${dir}/notes.txt"
files >"${work}/installed"
# As Windows runs it (QuietUninstallString): the uninstaller starts a copy of itself
# in the temporary folder and returns at once; the copy removes the key last.
run "${WINEPREFIX}/drive_c/${dir}/uninstall.exe" /S
check "the silent removal starts with status 0" [ "${status}" -eq 0 ]
# The bound (200 looks, each a reg query and 0.3 s: a minute or more) only stops a
# hang: the copy takes about a second here, and nothing below depends on how long.
for _ in $(seq 200); do
    run reg query "${key}"
    [ "${status}" -ne 0 ] && break
    sleep 0.3
done
check "it removes the uninstall key" [ "${status}" -ne 0 ]
files >"${work}/after"
check "it removes every file it installed and the Start-menu entry, and nothing else" \
    diff <(comm -23 "${work}/installed" "${work}/after") "${work}/expected"
check "it leaves the user's file" [ -f "${WINEPREFIX}/drive_c/${dir}/notes.txt" ]

# The first page, as a user starts the installer; read from outside, then left unanswered.
wine "${installer}" >/dev/null 2>&1 </dev/null &
setup_pid=$!
# The page shows within a second here; 100 looks (each a start of the reader and 0.2 s)
# only stop a hang.
for _ in $(seq 100); do
    wine "${tree}/tests/windows/doz-window-texts.exe" "${version} Setup" >"${work}/page" \
        2>/dev/null </dev/null || true
    grep -qF 'Setup installs the DOZ Iviro programmer' "${work}/page" && break
    sleep 0.2
done
kill "${setup_pid}" 2>/dev/null || true
wait "${setup_pid}" 2>/dev/null || true
sed -i 's/\r$//' "${work}/page"
if [ "${stand_in}" = yes ]; then
    check "a stand-in build's first page says it carries the stand-in image and programs no real module" \
        bash -c "grep -qxF 'This build carries the stand-in firmware image' '${work}/page' &&
                 grep -qF 'It programs no real module' '${work}/page'"
else
    check "the first page welcomes, without a word of a stand-in" bash -c \
        "grep -qxF 'Welcome to DOZ Iviro programmer ${version} Setup' '${work}/page' &&
         ! grep -qiF 'stand-in' '${work}/page'"
fi

[ "${failed}" -eq 0 ]
echo "=== the installer passed ($(($(date +%s) - start)) s) ==="
