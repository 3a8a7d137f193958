#!/usr/bin/env bash
# Counts the system calls that the relay and the floor make per 1,000 echoes in the
# benchmark's ws echo-rate rows: the figure that the relay's CPU per echo follows, and one
# that the drift of this virtual machine's timings leaves readable.
#
#   scripts/bench-calls.sh [--rounds N] RELAY
#
# RELAY is a relay executable. Each round is one run of `bridge_bench --only rate --reps 1`
# with the relay and the floor each started under `perf stat` (linux-perf), which counts
# the kernel's system-call tracepoints without tracing them, so the rates stay the
# benchmark's. A program's calls over its whole life are divided by its echo rate times
# that life: start-up and warm-up run at about the same rate. N defaults to 3; the table
# gives each figure's median. Needs root or a perf_event_paranoid of -1 for the
# tracepoints.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
if [[ ${1:-} == --rounds ]]; then
  rounds=$2
  shift 2
fi
if [[ $# -ne 1 || ! -x $1 ]]; then
  echo "usage: scripts/bench-calls.sh [--rounds N] RELAY (a relay executable)" >&2
  exit 2
fi
command -v perf >/dev/null || { echo "bench-calls: needs perf (Debian's linux-perf)" >&2; exit 2; }
relay=$(realpath "$1")

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_BENCH=ON >/dev/null
cmake --build build-bench -j"${JOBS:-$(nproc)}" --target bridge_bench floor_relay >&2
floor=$(realpath build-bench/bench/floor_relay)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
events=raw_syscalls:sys_enter
for call in recvmmsg recvfrom sendmsg sendto sendmmsg epoll_wait epoll_ctl; do
  events+=,syscalls:sys_enter_$call
done

# A stand-in for one program that the benchmark starts and ends as it would the program:
# perf stat counts beside it and writes its counts and the program's life before it ends.
write_counter() {
  local name=$1 program=$2
  cat >"$work/$name" <<EOF
#!/usr/bin/env bash
start=\$(date +%s%N)
"$program" "\$@" &
pid=\$!
out="$work/counts/\$(date +%s%N).$name"
perf stat -x, -o "\$out" -e $events -e syscalls:sys_exit_recvfrom --filter 'ret < 0' -p \$pid 2>/dev/null &
counter=\$!
finish() {
  kill -INT \$counter; wait \$counter
  kill -TERM \$pid; wait \$pid
  echo "life,\$(( (\$(date +%s%N) - start) / 1000000 ))" >>"\$out"
  exit 0
}
trap finish TERM INT
wait \$pid
EOF
  chmod +x "$work/$name"
}
write_counter relay "$relay"
write_counter floor "$floor"

for ((i = 1; i <= rounds; i++)); do
  echo "round $i of $rounds" >&2
  rm -rf "$work/counts"
  mkdir "$work/counts"
  build-bench/bench/bridge_bench --only rate --reps 1 --relay "$work/relay" --floor "$work/floor" \
    >"$work/report" 2>/dev/null || echo "  (the run reported a problem; its figures are kept as they are)" >&2
  # The rate table's ws rows give the echo rates; the floor's and the relay's runs of
  # those rows are each program's first four, in the order they ran.
  grep '^| ws |' "$work/report" | head -4 | awk -F'|' -v round="$i" '
    function rate(cell) { gsub(/[^0-9.k]/, "", cell); return cell ~ /k$/ ? substr(cell, 1, length(cell) - 1) * 1000 : cell }
    { print round, NR, $3 + 0, $4 + 0, rate($7), rate($8) }' >>"$work/rows"
  for name in floor relay; do
    n=0
    for f in $(ls "$work/counts" | grep "\.$name\$" | sort -n | head -4); do
      n=$((n + 1))
      awk -F, -v round="$i" -v row="$n" -v name="$name" '
        $3 ~ /^(raw_)?syscalls:/ { split($3, e, ":"); c[e[2]] = $1 }
        $1 == "life" { life = $2 / 1000 }
        END {
          printf "%s %s %s %s", round, row, name, life
          split("sys_enter sys_enter_recvmmsg sys_enter_recvfrom sys_exit_recvfrom sys_enter_sendmmsg sys_enter_sendmsg sys_enter_sendto sys_enter_epoll_wait sys_enter_epoll_ctl", k, " ")
          for (j = 1; j <= 9; ++j) printf " %d", c[k[j]]
          printf "\n"
        }' "$work/counts/$f" >>"$work/calls"
    done
  done
done

echo
echo "System calls per 1,000 echoes, medians of $rounds runs (TCP writes: the floor's sendto, the relay's sendmsg):"
echo
echo "| row | program | echo rate | all calls | recvmmsg (UDP in) | TCP reads (failed) | TCP writes | sendmmsg (UDP out) | epoll_wait | epoll_ctl |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
awk '
  FNR == NR {
    label[$2] = $3 " B, " $4 ($4 == 1 ? " client" : " clients")
    rate[$1, $2, "floor"] = $5; rate[$1, $2, "relay"] = $6; next
  }
  {
    round = $1; row = $2; name = $3; echoes = rate[round, row, name] * $4 / 1000
    if (echoes <= 0) next
    n = ++count[row, name]
    rates[row, name, n] = rate[round, row, name]
    for (j = 5; j <= 13; ++j) per[row, name, j, n] = $j / echoes
  }
  function median(row, name, j,   n, i, k, v, t) {
    n = count[row, name]
    for (i = 1; i <= n; ++i) v[i] = j ? per[row, name, j, i] : rates[row, name, i]
    for (i = 2; i <= n; ++i) for (k = i; k > 1 && v[k - 1] > v[k]; --k) { t = v[k]; v[k] = v[k - 1]; v[k - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  END {
    for (row = 1; row <= 4; ++row)
      for (p = 1; p <= 2; ++p) {
        name = p == 1 ? "floor" : "relay"
        if (!count[row, name]) continue
        writes = median(row, name, 10) + median(row, name, 11)
        printf "| %s | %s | %.0f k/s | %.0f | %.0f | %.0f (%.0f) | %.0f | %.0f | %.0f | %.0f |\n",
          p == 1 ? label[row] : "", name, median(row, name, 0) / 1000, median(row, name, 5), median(row, name, 6),
          median(row, name, 7), median(row, name, 8), writes, median(row, name, 9), median(row, name, 12), median(row, name, 13)
      }
  }' "$work/rows" "$work/calls"
