#!/usr/bin/env bash
# Installs what cross-building for Windows and testing under wine need, when any of
# it is missing: the mingw-w64 compiler with posix threads, wine (64-bit), zip, the
# tools that make the icon from its SVG (rsvg-convert, icotool; wrestool, from the
# same package, reads the programs' resources in the tests), NSIS (makensis) for the
# installer, the header-only libraries that both systems' builds take (the JSON library
# of the journal; Boost's Asio and Beast, of doz-flash's station page), and the tools
# that build the Linux twin. Needs root (or sudo) only to install.
set -euo pipefail
source "$(dirname "$0")/install-missing.sh"
pkgs=(g++ g++-mingw-w64-x86-64-posix wine64 wine cmake ninja-build googletest zip
    librsvg2-bin icoutils nsis python3 nlohmann-json3-dev libboost-dev curl)
install_missing "${pkgs[@]}"
