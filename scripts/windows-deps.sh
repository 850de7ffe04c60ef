#!/usr/bin/env bash
# Installs what cross-building for Windows and testing under wine need, when any of
# it is missing: the mingw-w64 compiler with posix threads, wine (64-bit), zip, the
# tools that make the icon from its SVG (rsvg-convert, icotool; wrestool, from the
# same package, reads the programs' resources in the tests), NSIS (makensis) for the
# installer, the header-only JSON library the journal uses on both systems, and the
# tools that build the Linux twin. Needs root (or sudo) only to install.
set -euo pipefail
pkgs=(g++ g++-mingw-w64-x86-64-posix wine64 wine cmake ninja-build googletest zip
    librsvg2-bin icoutils nsis python3 nlohmann-json3-dev)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
