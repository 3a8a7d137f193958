#!/usr/bin/env bash
# Tests the Windows build under Wine: cross-builds build-win/brisalto-bridge.exe, makes a
# fresh Wine prefix, runs the Linux-side driver (tests/windows/wine_e2e.cpp) against the
# .exe over loopback, and then the Linux e2e suite with the .exe in the Linux program's
# place. Installs what is missing first. The last line it prints is
# "N passed, N failed"; it exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-win

# Bounds on a hang only: a fresh prefix boots in about ten seconds, the tests take about
# ten more.
boot_limit=300
tests_limit=600

passed=0
failed=0
prefix_made=""

display_pid=""

finish() {
  # Ends whatever is left in the prefix, the driver's children included if it was killed.
  [ -n "$prefix_made" ] && timeout 60 wineserver -k >/dev/null 2>&1
  [ -n "$display_pid" ] && kill "$display_pid" 2>/dev/null && wait "$display_pid" 2>/dev/null
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}

# A step that fails before the tests run counts as one failed test.
step_failed() {
  echo "test-windows: $1" >&2
  failed=$((failed + 1))
  finish
}

scripts/install-deps.sh windows wine || step_failed "could not install the build's packages"

scripts/build-windows.sh >/dev/null || step_failed "the Windows build failed"

# The helper that puts the test CA in the prefix's ROOT store.
mkdir -p "$out/tests"
helper=$out/tests/add_root.exe
if [ ! -f "$helper" ] || [ tests/windows/add_root.cpp -nt "$helper" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -static -o "$helper" tests/windows/add_root.cpp \
    -lcrypt32 || step_failed "could not build add_root.exe"
fi

# The DLL that stands for foreign code: loading it leaves a file beside it.
marker=$out/tests/marker.dll
if [ ! -f "$marker" ] || [ tests/windows/marker_dll.cpp -nt "$marker" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -static -shared -o "$marker" tests/windows/marker_dll.cpp ||
    step_failed "could not build marker.dll"
fi

# The helper that starts the .exe in a console of its own, with a window or without.
starter=$out/tests/start_console.exe
if [ ! -f "$starter" ] || [ tests/windows/start_console.cpp -nt "$starter" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -static -municode -o "$starter" \
    tests/windows/start_console.cpp || step_failed "could not build start_console.exe"
fi

# The helper that reads the .exe's version resource and manifest back.
reader=$out/tests/read_resources.exe
if [ ! -f "$reader" ] || [ tests/windows/read_resources.cpp -nt "$reader" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -static -municode -o "$reader" \
    tests/windows/read_resources.cpp -lversion || step_failed "could not build read_resources.exe"
fi

# The driver and the e2e suite are Linux programs of the normal build (the one
# scripts/test.sh makes).
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=ON >/dev/null &&
  cmake --build build-test -j"$(nproc)" >/dev/null ||
  step_failed "could not build the test driver and the e2e suite"

export WINEPREFIX=$out/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko: the program needs neither, and asking for them only slows the boot.
export WINEDLLOVERRIDES="mscoree,mshtml="
export PATH=/usr/lib/wine:$PATH
rm -rf "$WINEPREFIX"
prefix_made=1
echo "booting a fresh Wine prefix in $WINEPREFIX" >&2
timeout "$boot_limit" wine64 wineboot --init >/dev/null 2>&1 || step_failed "wineboot --init failed"
timeout "$boot_limit" wineserver -w || step_failed "wineserver did not settle after the boot"

# The run's one test CA, in the prefix's ROOT store before any case starts: every case
# that needs a bridge the .exe trusts takes it (tests/support/test_ca.hpp, for_run), so
# no case writes the store while another case's program reads it. Cases that need a root
# the system does not trust make one of their own, which never goes into the store.
ca_dir=$out/tests/run-ca
rm -rf "$ca_dir"
mkdir -p "$ca_dir"
cat > "$ca_dir/ca.cnf" <<'CONF'
[req]
distinguished_name = name
x509_extensions = ca
prompt = no
[name]
CN = Brisalto Wine run test CA
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
CONF
# Whether both halves of the ECDSA signature on certificate $1 take their 32 bytes: Wine's
# chain check fails a signature with a short half (a leading zero byte, about one in 128),
# which OpenSSL accepts as the standard says. tests/support/test_ca.cpp signs the
# certificates it issues again until they pass; the run's CA is made again.
full_length_signature() {
  local at
  at=$(openssl x509 -in "$1" -outform DER | openssl asn1parse -inform DER |
    awk -F: '/d=1 .*BIT STRING/ { at = $1 } END { print at + 0 }')
  openssl x509 -in "$1" -outform DER | openssl asn1parse -inform DER -strparse "$at" |
    awk -F: '/INTEGER/ { n++; if (length($NF) != 64) short = 1 } END { exit short || n != 2 }'
}
for _ in $(seq 64); do
  openssl req -x509 -config "$ca_dir/ca.cnf" -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$ca_dir/ca.key" -out "$ca_dir/ca.pem" 2>/dev/null || step_failed "could not make the run's test CA"
  full_length_signature "$ca_dir/ca.pem" && break
done
full_length_signature "$ca_dir/ca.pem" || step_failed "could not make the run's test CA with a full-length signature"
timeout "$boot_limit" wine64 "$helper" "$(grep -v -e '-----' "$ca_dir/ca.pem" | tr -d '\n')" </dev/null >/dev/null 2>&1 ||
  step_failed "could not put the run's test CA in the prefix's ROOT store"
# Everything that start left running ends first: a desktop started without the display
# below would serve the console windows of the cases that need one.
timeout "$boot_limit" wineserver -w || step_failed "wineserver did not settle after the CA went in"
export BRIDGE_TEST_CA_CERT=$ca_dir/ca.pem BRIDGE_TEST_CA_KEY=$ca_dir/ca.key

# A console window needs a display: a virtual one, on the first free number from 90.
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -nolisten tcp >/dev/null 2>&1 &
display_pid=$!
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
[ -e "/tmp/.X11-unix/X$display" ] || step_failed "Xvfb did not start on :$display"

log=$out/tests/wine_e2e.log
DISPLAY=":$display" timeout --kill-after=10 "$tests_limit" build-test/tests/wine_e2e "$out/brisalto-bridge.exe" \
  "$helper" "$reader" "$marker" "$starter" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)
if [ -n "$summary" ]; then
  passed=${summary%% passed*}
  failed=${summary#*, }
  failed=${failed%% failed}
fi
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  echo "test-windows: wine_e2e ended with status $status" >&2
  failed=1
fi

# The Linux e2e suite against the .exe: the same tests, with a wrapper that starts the
# .exe under Wine in place of the Linux program (tests/windows/bridge-under-wine.sh), so
# that a fault of one build cannot hide behind the other's tests. The burst test is left
# out: it takes the program's work as done after a second without a new session, which
# the .exe under Wine, reading a datagram per system call through wineserver, is not.
# Every case runs once: a case that fails has failed.
e2e_log=$out/tests/e2e_under_wine.log
if timeout "$boot_limit" wineserver -p >/dev/null 2>&1 && timeout "$boot_limit" wine64 wineboot </dev/null >/dev/null 2>&1; then
  (cd build-test &&
   BRIDGE_UNDER_TEST=$root/tests/windows/bridge-under-wine.sh BRIDGE_WINDOWS_EXE=$out/brisalto-bridge.exe \
   WINE=/usr/lib/wine/wine64 \
   timeout --kill-after=10 "$tests_limit" ctest -L 'e2e|slow' -E '^burst_during_dial\.' -j6 --timeout 300 \
     --output-on-failure) > "$e2e_log" 2>&1
  # ctest's own summary line stays out of the output: scripts/test.sh counts those lines
  # as the Linux stages' results.
  summary_line='^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$'
  grep -v -E "$summary_line" "$e2e_log"
  counts=$(grep -E "$summary_line" "$e2e_log" | tail -1)
  if [ -n "$counts" ]; then
    total=${counts##* out of }
    bad=${counts#*, }
    bad=${bad%% tests failed*}
    echo "e2e suite under Wine: $((total - bad)) of $total passed"
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    echo "test-windows: the e2e suite under Wine gave no result" >&2
    failed=$((failed + 1))
  fi
  timeout 60 wineserver -k >/dev/null 2>&1
else
  echo "test-windows: could not start Wine for the e2e suite" >&2
  failed=$((failed + 1))
fi

# The dials by name run in a network namespace of their own (tests/netns/in_netns.sh);
# wineserver, which makes the .exe's sockets, is started inside it for them. Once in a
# namespace with a field link of both families, and once in one with loopback alone.
dials_under_wine() {
  local what=$1 log=$2 filter=$3
  shift 3
  timeout --kill-after=10 "$tests_limit" tests/netns/in_netns.sh "$@" sh -c '
    wineserver -p && wine64 wineboot </dev/null >/dev/null 2>&1 &&
    BRIDGE_UNDER_TEST="$0/tests/windows/bridge-under-wine.sh" BRIDGE_WINDOWS_EXE="$1" \
      WINE=/usr/lib/wine/wine64 build-test/tests/dial_e2e_test "$2"
    status=$?
    wineserver -k
    exit $status' "$root" "$out/brisalto-bridge.exe" "$filter" > "$log" 2>&1
  local status=$?
  local ok bad
  ok=$(grep -c -E '^\[       OK \] .* \([0-9]+ ms\)$' "$log")
  bad=$(grep -c -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log")
  if [ "$status" -eq 77 ]; then
    echo "$what under Wine: skipped (no root)"
  elif [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    cat "$log"
    echo "test-windows: $what under Wine ended with status $status" >&2
    failed=$((failed + 1))
  else
    grep -E '^\[  FAILED  \]|Failure|Expected|Which is' "$log" || true
    echo "$what under Wine: $ok passed, $bad failed"
    passed=$((passed + ok))
    failed=$((failed + bad))
  fi
}
dials_under_wine "dials in a network namespace" "$out/tests/dial_under_wine.log" --gtest_filter=-*loopback_only*
dials_under_wine "dials on a machine with loopback alone" "$out/tests/dial_loopback_under_wine.log" \
  --gtest_filter=*loopback_only* --loopback-only

# Two builds of the same sources, in two folders at two times, give the same .exe.
if scripts/check-reproducible.sh; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
finish
