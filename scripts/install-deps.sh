#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever the build and the tests need and the
# machine lacks. Safe to run again: it installs nothing that is already there.
#
#   scripts/install-deps.sh [fuzz] [windows] [wine]
#
# With no argument: the Linux build and its tests. Each name adds what one more stage
# needs: the fuzz targets (scripts/fuzz.sh), the Windows cross build
# (scripts/build-windows.sh), the Windows tests under Wine (scripts/test-windows.sh).
# scripts/test.sh asks for all of them at once, so that a new machine spends one
# `apt-get update` and one install on them instead of one per stage.
set -euo pipefail

# ccache keeps compiled objects between builds: CMakeLists.txt compiles through it when it
# is there.
packages=(g++ cmake make ccache pkg-config libboost1.81-dev libboost-url1.81-dev libssl-dev libidn2-dev
          libgtest-dev ca-certificates openssl tinyproxy iproute2)
for group in "$@"; do
  case $group in
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    # dpkg-dev for `apt-get source`, perl for OpenSSL's Configure.
    windows) packages+=(g++-mingw-w64-x86-64-posix dpkg-dev perl) ;;
    wine) packages+=(g++-mingw-w64-x86-64-posix wine64 xvfb) ;;
    *) echo "install-deps: unknown group '$group' (fuzz, windows, wine)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
