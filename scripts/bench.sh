#!/usr/bin/env bash
# Installs what is missing, builds the relay and its benchmark (Release) and runs the
# benchmark on loopback: one report with every figure and target, on standard output and
# in build-bench/bench-report.txt, with its round trips and echo rates drawn beside it in
# build-bench/bench-report.svg. Options go to the benchmark, for example
# `scripts/bench.sh --quick` or `scripts/bench.sh --reps 3`.
# Run it on a quiet machine: other work on the CPUs shows up in every figure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_BENCH=ON >/dev/null
cmake --build build-bench -j"${JOBS:-$(nproc)}" --target bridge_bench >&2
build-bench/bench/bridge_bench --svg build-bench/bench-report.svg "$@" | tee build-bench/bench-report.txt
