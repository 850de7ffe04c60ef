#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when any
# is missing. Needs root (or sudo) only when something has to be installed.
set -euo pipefail
source "$(dirname "$0")/install-missing.sh"
pkgs=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libasound2-dev
      libasound2-plugins alsa-utils libgtest-dev libgmock-dev libbenchmark-dev
      xvfb xauth xdotool python3-xlib imagemagick locales fonts-dejavu-core fonts-liberation2
      clang-format clang-tidy clang libclang-rt-14-dev llvm lintian python3
      nlohmann-json3-dev libudev-dev umockdev libumockdev-dev libboost-dev chromium
      chromium-driver python3-selenium curl unixodbc-dev postgresql odbc-postgresql)
install_missing "${pkgs[@]}"
# Locales for the tests of locale-dependent texts: comma-decimal 24-hour Russian in
# UTF-8, Windows-1251 and KOI8-R, a point-decimal 12-hour one, and one whose decimal
# separator is two bytes in UTF-8. A test skips itself where its locale is missing, and
# scripts/ctest-no-skips.sh fails a test run on that skip: so they are made here, with
# sudo as the packages are when needed.
wanted=()
for entry in "ru_RU.UTF-8 UTF-8" "ru_RU.CP1251 CP1251" "ru_RU.KOI8-R KOI8-R" \
             "en_US.UTF-8 UTF-8" "ps_AF.UTF-8 UTF-8"; do
    loc=${entry%% *}
    # locale -a spells the set in lower case without dashes: ru_RU.koi8r, ps_AF.utf8.
    cs=${loc#*.}
    cs=${cs//-/}
    locale -a 2>/dev/null | grep -qx "${loc%%.*}.${cs,,}" || wanted+=("$entry")
done
if ((${#wanted[@]})); then
    echo "Making the locales: ${wanted[*]}"
    for entry in "${wanted[@]}"; do
        grep -qx "${entry}" /etc/locale.gen 2>/dev/null ||
            echo "${entry}" | as_root tee -a /etc/locale.gen >/dev/null
    done
    as_root locale-gen >/dev/null
fi
