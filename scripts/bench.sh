#!/usr/bin/env bash
# Installs what is missing, builds the relay and its benchmark (Release) and runs the
# benchmark on loopback: one report with every figure and target. Options go to the
# benchmark, for example `scripts/bench.sh --quick` or `scripts/bench.sh --reps 3`.
# Run it on a quiet machine: other work on the CPUs shows up in every figure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_BENCH=ON >/dev/null
cmake --build build-bench -j"${JOBS:-$(nproc)}" --target bridge_bench >&2
exec build-bench/bench/bridge_bench "$@"
