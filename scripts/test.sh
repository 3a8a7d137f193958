#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=ON >/dev/null
cmake --build build-test -j"$(nproc)"
cd build-test
# Slow cases wait for the program's real 20-second keepalive tick; they run side by side.
ctest --output-on-failure -j8 --timeout 300
