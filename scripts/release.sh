#!/usr/bin/env bash
# Builds what a player downloads and writes dist/: the Windows program, a Linux program,
# the player's guide and SHA256SUMS over them. The same commit gives the same bytes
# wherever and whenever it is built (scripts/check-reproducible.sh checks the .exe).
# The Linux program uses the system's shared libraries, listed in THU-VIEN-LINUX.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
export SOURCE_DATE_EPOCH

scripts/build-windows.sh >/dev/null
# Without the precompiled header and the relative paths the test builds use: the Linux
# program is built as it always was, and its bytes depend on nothing but the sources.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_BENCH=OFF -DBRIDGE_PCH=OFF \
  -DBRIDGE_CCACHE_ANY_FOLDER=OFF -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=." >/dev/null
cmake --build build-release -j"$(nproc)" --target brisalto-bridge >&2

rm -rf dist
mkdir dist
cp build-win/brisalto-bridge.exe dist/brisalto-bridge.exe
strip --strip-all -o dist/brisalto-bridge-linux-x86_64 build-release/brisalto-bridge
cp docs/HUONG-DAN.txt dist/HUONG-DAN.txt
{
  echo "Thu vien dung chung ma brisalto-bridge-linux-x86_64 can (Debian 12: goi libssl3, libidn2-0):"
  objdump -p dist/brisalto-bridge-linux-x86_64 | awk '/NEEDED/ { print "  " $2 }' | sort
} > dist/THU-VIEN-LINUX.txt
(cd dist && LC_ALL=C sha256sum brisalto-bridge.exe brisalto-bridge-linux-x86_64 HUONG-DAN.txt THU-VIEN-LINUX.txt \
  > SHA256SUMS)
touch -d "@$SOURCE_DATE_EPOCH" dist/*
ls -l dist
