#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on top of its
# committed seed corpus. Usage: scripts/fuzz.sh [seconds per target, default 60]
#
# A target runs on one core, so as many run at once as there are cores (FUZZ_JOBS
# overrides): each still has a core to itself for its whole time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

scripts/install-deps.sh fuzz

targets=(frame_codec_fuzz frame_reader_fuzz handshake_answer_fuzz options_fuzz proxy_rules_fuzz url_fuzz quote_fuzz)
# Line tables are all a finding's stack needs.
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DBRIDGE_FUZZ=ON -DBRIDGE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

# One target's run; its status file says how it ended.
run() {
  local target=$1
  # New inputs go to a scratch folder: the committed corpus only changes by hand.
  local scratch=build-fuzz/corpus/$target
  mkdir -p "$scratch" build-fuzz/findings
  rm -f "build-fuzz/$target.status"
  if build-fuzz/fuzz/$target -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=1024 -timeout=10 \
       -artifact_prefix=build-fuzz/findings/$target- "$scratch" fuzz/corpus/$target \
       > "build-fuzz/$target.log" 2>&1; then
    echo ok > "build-fuzz/$target.status"
  else
    echo failed > "build-fuzz/$target.status"
  fi
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run "$target" &
done
wait

# The results in the targets' order, whatever order they ended in.
failed=0
for target in "${targets[@]}"; do
  if [ "$(cat "build-fuzz/$target.status" 2>/dev/null)" = ok ]; then
    echo "fuzz $target: $(grep -Eo 'Done [0-9]+ runs' "build-fuzz/$target.log" || echo done)"
  else
    echo "fuzz $target: FAILED (see build-fuzz/$target.log and build-fuzz/findings/)"
    tail -30 "build-fuzz/$target.log"
    failed=1
  fi
done
exit $failed
