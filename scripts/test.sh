#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
#   1. the Linux tests under ctest (the slow ones side by side),
#   2. the same tests, but the slow and soak ones, built with AddressSanitizer and
#      UndefinedBehaviorSanitizer,
#   3. every fuzz target for a short bounded time on its seed corpus,
#   4. the Windows build under Wine (scripts/test-windows.sh),
#   5. the benchmark's smoke run.
# Every stage runs; the status is non-zero when any failed, and the last line counts all.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every stage's packages in one install: a new machine spends one `apt-get update` on them.
scripts/install-deps.sh fuzz windows wine
jobs=$(nproc)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

# How long each stage took, on a line of its own, for whoever wants the run shorter.
stage_start=$SECONDS
stage_done() {
  local took=$((SECONDS - stage_start))
  printf 'time: %s %dm%02ds\n' "$1" $((took / 60)) $((took % 60))
  stage_start=$SECONDS
}

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=ON >/dev/null
cmake --build build-test -j"$jobs"
stage_done "release build"
# Slow cases wait for the program's real 20-second keepalive tick; they run side by side.
(cd build-test && ctest --output-on-failure -j8 --timeout 300) 2>&1 | tee -a "$log" || status=1
stage_done "release tests"

# The sanitizer stage runs every case but the slow and soak ones. A test program that
# holds none of those cases (the Release build's list tells which) is left out of its
# build, as is the driver of the Windows tests, which the Windows stage runs from the
# Release build. ctest stands a "<program>_NOT_BUILT" entry in for each program left out:
# those entries are passed over by name, and the cases run must be as many as the Release
# build lists, so that a case left out by mistake fails the stage.
release_programs() {
  (cd build-test && ctest -N -V "$@") | sed -n 's/^ *[0-9]*: Test command: //p' | tr ' ' '\n' | tr -d '"' |
    sed -n 's|.*/build-test/tests/\([A-Za-z0-9_]*\)$|\1|p' | sort -u
}
left_out=$(comm -23 <(release_programs) <(release_programs -LE 'slow|soak') | tr '\n' ' ')
expected=$(cd build-test && ctest -N -LE 'slow|soak' | sed -n 's/^Total Tests: //p')
# -O1, as AddressSanitizer is meant to run, and line tables alone for the reports' stacks:
# 40 % less compile time per file than -O2 -g, and a third of the object size to link.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DBRIDGE_SANITIZE=ON -DBRIDGE_BENCH=OFF \
  -DBRIDGE_SKIP_TARGETS="$(echo wine_e2e $left_out | tr ' ' ';')" >/dev/null
cmake --build build-sanitize -j"$jobs"
stage_done "sanitizer build"
not_built=()
[ -z "${left_out// /}" ] || not_built=(-E "^($(echo $left_out | tr ' ' '|'))_NOT_BUILT\$")
(cd build-sanitize && ctest --output-on-failure -j4 --timeout 300 -LE 'slow|soak' "${not_built[@]}") 2>&1 |
  tee build-sanitize/ctest.log | tee -a "$log" || status=1
ran=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' build-sanitize/ctest.log)
count_failed=0
if [ "$ran" != "$expected" ]; then
  echo "sanitizer tests: FAILED, ${ran:-no} cases ran where the Release build lists $expected"
  count_failed=1
  status=1
fi
stage_done "sanitizer tests"

scripts/fuzz.sh "${FUZZ_SECONDS:-30}" 2>&1 | tee -a "$log" || status=1
fuzz_passed=$(grep -cE '^fuzz [a-z_]+: [0-9A-Za-z ]*(runs|done)$' "$log" || true)
fuzz_failed=$(grep -cE '^fuzz [a-z_]+: FAILED' "$log" || true)
stage_done "fuzzing (build and runs)"

# Wine starts only once the rest is done, so its slow start-up eats into no timing.
scripts/test-windows.sh 2>&1 | tee -a "$log" || status=1
stage_done "windows (build and tests under Wine)"

# The benchmark's smoke run, about 10 s: every path it measures still works, and its
# picture is drawn. Its figures mean nothing here; scripts/bench.sh is the real run.
rm -f build-test/bench-quick.svg
if build-test/bench/bridge_bench --quick --svg build-test/bench-quick.svg > build-test/bench-quick.txt 2>&1 &&
   grep -q '^</svg>$' build-test/bench-quick.svg; then
  echo "bench smoke: ok" | tee -a "$log"
else
  cat build-test/bench-quick.txt
  echo "bench smoke: FAILED" | tee -a "$log"
  status=1
fi
stage_done "bench smoke"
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
failed=$((failed + fuzz_failed + bench_failed + count_failed))
windows=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -1 || true)
if [ -n "$windows" ]; then
  passed=$((passed + ${windows%% passed*}))
  windows_failed=${windows#*, }
  failed=$((failed + ${windows_failed%% failed}))
fi
[ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "total: $passed passed, $failed failed"
exit "$status"
