#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when any
# is missing. Needs root (or sudo) only when something has to be installed.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libasound2-dev
      libasound2-plugins alsa-utils libgtest-dev libgmock-dev libbenchmark-dev
      xvfb xauth xdotool imagemagick locales fonts-dejavu-core fonts-liberation2
      clang-format lintian python3)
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
# A comma-decimal 24-hour locale and a point-decimal 12-hour one, for the tests of
# locale-dependent texts (they skip themselves where a locale is missing).
wanted=()
for loc in ru_RU.UTF-8 en_US.UTF-8; do
    locale -a 2>/dev/null | grep -qix "${loc/UTF-8/utf8}" || wanted+=("$loc")
done
if ((${#wanted[@]})) && [ -w /etc/locale.gen ]; then
    for loc in "${wanted[@]}"; do
        grep -q "^${loc} UTF-8" /etc/locale.gen || echo "${loc} UTF-8" >> /etc/locale.gen
    done
    locale-gen >/dev/null
fi
