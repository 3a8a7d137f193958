#!/usr/bin/env bash
# Builds the Windows program a second time, from a copy of the sources in another folder
# and a little later, with the OpenSSL the first build used, and compares the two .exe
# files byte for byte. Prints "reproducible: ok" or what differs; the status says which.
#
# The first .exe is build-win's (built here when it is missing or out of date); the
# second is compiled afresh: not through ccache, so that no object of an earlier build
# can stand in for one this build makes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
export SOURCE_DATE_EPOCH
first=$root/build-win/brisalto-bridge.exe
scripts/build-windows.sh >/dev/null

other=$(mktemp -d /tmp/brisalto-repro.XXXXXX)
trap 'rm -rf "$other"' EXIT
mkdir "$other/src"
tar --exclude='./build*' --exclude=./.git --exclude=./dist -cf - . | tar -xf - -C "$other/src"
(cd "$other/src" && CCACHE_DISABLE=1 BRIDGE_WIN_OPENSSL=$(cat "$root/build-win/openssl-dir") \
  scripts/build-windows.sh >/dev/null)
second=$other/src/build-win/brisalto-bridge.exe
if cmp -s "$first" "$second"; then
  echo "reproducible: ok ($(sha256sum < "$first" | cut -c1-16)...)"
else
  echo "reproducible: FAILED, the two builds differ:"
  cmp -l "$first" "$second" | head -5
  exit 1
fi
