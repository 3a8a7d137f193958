#!/usr/bin/env bash
# Compares two builds of the relay in the benchmark's echo-rate rows, on a machine whose
# figures drift between runs a few minutes apart: each run measures one build beside the
# floor, the runs alternate (before, after, after, before, ...), and the figures compared
# are the medians of the runs' own relay ÷ floor ratios, with their spread.
#
#   scripts/bench-compare.sh [--rounds N] BEFORE AFTER
#
# BEFORE and AFTER are relay executables (copy one aside before rebuilding). Each round
# is one run of `bridge_bench --only rate --reps 1` per build, about half a minute each;
# N defaults to 5. The benchmark is built as scripts/bench.sh builds it.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
if [[ ${1:-} == --rounds ]]; then
  rounds=$2
  shift 2
fi
if [[ $# -ne 2 || ! -x $1 || ! -x $2 ]]; then
  echo "usage: scripts/bench-compare.sh [--rounds N] BEFORE AFTER (two relay executables)" >&2
  exit 2
fi
before=$(realpath "$1")
after=$(realpath "$2")

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_BENCH=ON >/dev/null
cmake --build build-bench -j"${JOBS:-$(nproc)}" --target bridge_bench >&2

runs=$(mktemp -d)
trap 'rm -rf "$runs"' EXIT

# One run of one build; its report goes to $runs/LABEL.ROUND.
measure() {
  local label=$1 program=$2 round=$3
  echo "round $round of $rounds: $label" >&2
  build-bench/bench/bridge_bench --only rate --reps 1 --relay "$program" >"$runs/$label.$round" 2>/dev/null ||
    echo "  (the run reported a problem; its figures are kept as they are)" >&2
}

for ((i = 1; i <= rounds; i++)); do
  # The order turns each round, so that neither build always runs first.
  if ((i % 2)); then
    measure before "$before" "$i"
    measure after "$after" "$i"
  else
    measure after "$after" "$i"
    measure before "$before" "$i"
  fi
done

# The targets table's lines that compare the relay with the floor, and its CPU per
# 100,000 datagrams, for ws:// (the floor has no wss).
figures() {
  grep -hE '^\| (rate|CPU per echo, rate), ws, .*relay ÷ floor|^\| relay CPU per 100,000 datagrams, ws,' "$@" |
    awk -F'|' '{ gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $3); sub(/[×s]$/, "", $3); sub(/ $/, "", $3); print $2 "\t" $3 }'
}

# Median, least and most of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f–%.2f)", m, v[1], v[NR] }'
}

echo
echo "Medians of $rounds runs per build (least–most), each run's relay beside the floor:"
echo
echo "| figure | before | after |"
echo "|---|---:|---:|"
figures "$runs"/before.* | cut -f1 | awk '!seen[$0]++' | while IFS= read -r name; do
  b=$(figures "$runs"/before.* | awk -F'\t' -v n="$name" '$1 == n { print $2 }' | spread)
  a=$(figures "$runs"/after.* | awk -F'\t' -v n="$name" '$1 == n { print $2 }' | spread)
  echo "| $name | $b | $a |"
done
