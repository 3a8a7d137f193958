#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
#   1. the Linux tests under ctest (the slow ones side by side),
#   2. the same tests, but the slow and soak ones, built with AddressSanitizer and
#      UndefinedBehaviorSanitizer,
#   3. every fuzz target for a short bounded time on its seed corpus,
#   4. the Windows build under Wine (scripts/test-windows.sh).
# Every stage runs; the status is non-zero when any failed, and the last line counts all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=ON >/dev/null
cmake --build build-test -j"$jobs"
# Slow cases wait for the program's real 20-second keepalive tick; they run side by side.
(cd build-test && ctest --output-on-failure -j8 --timeout 300) 2>&1 | tee -a "$log" || status=1

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIDGE_SANITIZE=ON -DBRIDGE_BENCH=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
(cd build-sanitize && ctest --output-on-failure -j4 --timeout 300 -LE 'slow|soak') 2>&1 | tee -a "$log" || status=1

scripts/fuzz.sh "${FUZZ_SECONDS:-30}" 2>&1 | tee -a "$log" || status=1
fuzz_passed=$(grep -cE '^fuzz [a-z_]+: [0-9A-Za-z ]*(runs|done)$' "$log" || true)
fuzz_failed=$(grep -cE '^fuzz [a-z_]+: FAILED' "$log" || true)

# Wine starts only once the rest is done, so its slow start-up eats into no timing.
scripts/test-windows.sh 2>&1 | tee -a "$log" || status=1

# The benchmark's smoke run, about 10 s: every path it measures still works. Its figures
# mean nothing here; scripts/bench.sh is the real run.
if build-test/bench/bridge_bench --quick > build-test/bench-quick.txt 2>&1; then
  echo "bench smoke: ok" | tee -a "$log"
else
  cat build-test/bench-quick.txt
  echo "bench smoke: FAILED" | tee -a "$log"
  status=1
fi
bench_passed=$(grep -c '^bench smoke: ok$' "$log" || true)
bench_failed=$(grep -c '^bench smoke: FAILED$' "$log" || true)

# ctest: "100% tests passed, 0 tests failed out of 57"; Wine: "11 passed, 0 failed".
passed=0
failed=0
while read -r line; do
  total=${line##* out of }
  bad=${line#*, }
  bad=${bad%% tests failed*}
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$log" || true)
passed=$((passed + fuzz_passed + bench_passed))
failed=$((failed + fuzz_failed + bench_failed))
windows=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -1 || true)
if [ -n "$windows" ]; then
  passed=$((passed + ${windows%% passed*}))
  windows_failed=${windows#*, }
  failed=$((failed + ${windows_failed%% failed}))
fi
[ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "total: $passed passed, $failed failed"
exit "$status"
