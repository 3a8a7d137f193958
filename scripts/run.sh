#!/usr/bin/env bash
# Installs what is missing, builds the bridge and runs it with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target brisalto-bridge >&2
exec build/brisalto-bridge "$@"
