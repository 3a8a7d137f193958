#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on top of its
# committed seed corpus. Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

need=()
for p in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
scripts/install-deps.sh

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBRIDGE_FUZZ=ON -DBRIDGE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target frame_codec_fuzz frame_reader_fuzz handshake_answer_fuzz \
  options_fuzz proxy_rules_fuzz url_fuzz quote_fuzz

failed=0
for target in frame_codec_fuzz frame_reader_fuzz handshake_answer_fuzz options_fuzz proxy_rules_fuzz url_fuzz \
  quote_fuzz; do
  # New inputs go to a scratch folder: the committed corpus only changes by hand.
  scratch=build-fuzz/corpus/$target
  mkdir -p "$scratch" build-fuzz/findings
  if build-fuzz/fuzz/$target -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=1024 -timeout=10 \
       -artifact_prefix=build-fuzz/findings/$target- "$scratch" fuzz/corpus/$target \
       > "build-fuzz/$target.log" 2>&1; then
    echo "fuzz $target: $(grep -Eo 'Done [0-9]+ runs' "build-fuzz/$target.log" || echo done)"
  else
    echo "fuzz $target: FAILED (see build-fuzz/$target.log and build-fuzz/findings/)"
    tail -30 "build-fuzz/$target.log"
    failed=1
  fi
done
exit $failed
