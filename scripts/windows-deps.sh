#!/usr/bin/env bash
# Installs what cross-building for Windows and testing under wine need, when any of
# it is missing: the mingw-w64 compiler with posix threads, wine (64-bit), zip, the
# tools that make the icon from its SVG (rsvg-convert, icotool; wrestool, from the
# same package, reads the programs' resources in the tests), NSIS (makensis) for the
# installer, the header-only JSON library the journal uses on both systems, the tools
# that build the Linux twin, and the HTTP library of doz-flash's station page in its
# header-only form (below). Needs root (or sudo) only to install.
set -euo pipefail
source "$(dirname "$0")/install-missing.sh"
pkgs=(g++ g++-mingw-w64-x86-64-posix wine64 wine cmake ninja-build googletest zip
    librsvg2-bin icoutils nsis python3 nlohmann-json3-dev dpkg-dev curl)
install_missing "${pkgs[@]}"

# cpp-httplib for the cross-build: Debian's binary package builds it as a shared library
# for Linux (its header declares, the library defines), which a Windows program cannot
# link. The same version's Debian source package holds the header-only form, with
# Debian's patches: it is fetched with apt through a source list of our own (the
# system's lists stay as they are), unpacked, and its httplib.h kept in DOZ_HTTPLIB_DIR,
# where the Windows build looks (cmake -DDOZ_HTTPLIB_DIR=... to look elsewhere).
httplib_version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
if [ -z "${httplib_version}" ]; then
    httplib_version=$(apt-cache policy libcpp-httplib-dev | sed -n 's/^ *Candidate: //p')
fi
httplib_dir=${DOZ_HTTPLIB_DIR:-/usr/local/share/doz-programmer/cpp-httplib}
if [ ! -f "${httplib_dir}/httplib.h" ] ||
    [ "$(cat "${httplib_dir}/VERSION" 2>/dev/null)" != "${httplib_version}" ]; then
    echo "Fetching the source of cpp-httplib ${httplib_version} (header-only form)"
    work=$(mktemp -d)
    trap 'rm -rf "${work}"' EXIT
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME}")
    {
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian ${codename} main"
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian ${codename}-updates main"
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security ${codename}-security main"
    } >"${work}/sources.list"
    mkdir -p "${work}/lists/partial" "${work}/cache/archives/partial" "${work}/src"
    apt_private=(-o Dir::Etc::SourceList="${work}/sources.list" -o Dir::Etc::SourceParts=/nonexistent
                 -o Dir::State::Lists="${work}/lists" -o Dir::Cache="${work}/cache"
                 -o APT::Sandbox::User=root)
    apt-get "${apt_private[@]}" -qq update
    (cd "${work}/src" && apt-get "${apt_private[@]}" -qq --download-only source \
        "cpp-httplib=${httplib_version}" >/dev/null)
    (cd "${work}/src" && dpkg-source -q -x ./*.dsc tree >/dev/null)
    as_root mkdir -p "${httplib_dir}"
    as_root cp "${work}/src/tree/httplib.h" "${work}/src/tree/LICENSE" "${httplib_dir}/"
    echo "${httplib_version}" | as_root tee "${httplib_dir}/VERSION" >/dev/null
fi
