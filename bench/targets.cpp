/*
 * Turns measured figures into rows of text with a verdict, then prints them as a Markdown table.
 * Each judging method compares its figure with a limit as soon as it is called and appends the
 * outcome, so rows appear in the order of the calls. Printing only reads the stored rows and
 * judges nothing again.
 */
#include "targets.hpp"

#include "figure_text.hpp"

#include <cstdio>

namespace {

// Constants ending in _limit are upper bounds and those ending in _least are lower bounds. A
// figure exactly on its bound passes.
constexpr double rtt_p50_ratio_limit = 1.8;     // relay p50 ÷ direct WS p50, one client
constexpr double rtt_p99_ratio_limit = 2.0;     // the same for p99
constexpr double rate_ratio_least = 0.9;        // relay rate ÷ direct WS rate
constexpr double room_p99_ratio_limit = 2.5;    // relay p99 ÷ direct WS p99, a room of players
constexpr double cpu_per_100k_limit = 0.6;      // relay CPU seconds per 100,000 echoed
constexpr double floor_ratio_limit = 1.1;        // relay ÷ floor: round trip p50, CPU per echo
constexpr double floor_rate_least = 0.95;       // relay ÷ floor: echoes per second
constexpr double ws_session_kib_limit = 8;      // relay VmRSS per idle ws:// session
constexpr double wss_session_kib_limit = 32;    // ... and per idle wss:// session

}  // namespace

// The verdict uses the unrounded ratio, so a p50 of 1.804 is shown as 1.80× and still misses the
// 1.8 limit. A NaN ratio fails the comparison and is a MISS.
void targets::round_trip(size_t size, double p50_ratio, double p99_ratio)
{
  list_.push_back({"RTT p50, " + std::to_string(size) + " B, 1 client: relay ÷ direct WS", fixed(p50_ratio, 2) + "×",
                   "≤ " + fixed(rtt_p50_ratio_limit, 1) + "×", p50_ratio <= rtt_p50_ratio_limit});
  list_.push_back({"RTT p99, " + std::to_string(size) + " B, 1 client: relay ÷ direct WS", fixed(p99_ratio, 2) + "×",
                   "≤ " + fixed(rtt_p99_ratio_limit, 1) + "×", p99_ratio <= rtt_p99_ratio_limit});
}

// The two rows point opposite ways: a higher rate is better, a lower CPU cost is better. A ratio
// of 0.87 misses while 0.3 s passes.
void targets::rate(const std::string& what, double ratio, double cpu_per_100k)
{
  list_.push_back({"rate, " + what + ": relay ÷ direct WS", fixed(ratio, 2) + "×",
                   "≥ " + fixed(rate_ratio_least, 1) + "×", ratio >= rate_ratio_least});
  list_.push_back({"relay CPU per 100,000 datagrams, " + what, fixed(cpu_per_100k, 2) + " s",
                   "≤ " + fixed(cpu_per_100k_limit, 1) + " s", cpu_per_100k <= cpu_per_100k_limit});
}

void targets::floor_round_trip(const std::string& what, double p50_ratio, double cpu_ratio)
{
  list_.push_back({"RTT p50, " + what + ": relay ÷ floor", fixed(p50_ratio, 2) + "×",
                   "≤ " + fixed(floor_ratio_limit, 1) + "×", p50_ratio <= floor_ratio_limit});
  list_.push_back({"CPU per echo, round trips, " + what + ": relay ÷ floor", fixed(cpu_ratio, 2) + "×",
                   "≤ " + fixed(floor_ratio_limit, 1) + "×", cpu_ratio <= floor_ratio_limit});
}

void targets::floor_rate(const std::string& what, double rate_ratio, double cpu_ratio)
{
  // The bound is printed with two decimals here, since 0.95 would lose its last digit with one.
  list_.push_back({"rate, " + what + ": relay ÷ floor", fixed(rate_ratio, 2) + "×",
                   "≥ " + fixed(floor_rate_least, 2) + "×", rate_ratio >= floor_rate_least});
  list_.push_back({"CPU per echo, rate, " + what + ": relay ÷ floor", fixed(cpu_ratio, 2) + "×",
                   "≤ " + fixed(floor_ratio_limit, 1) + "×", cpu_ratio <= floor_ratio_limit});
}

// Loss has no tolerance: a single lost datagram is a MISS, whatever the p99 row says.
void targets::room(size_t clients, double p99_ratio, uint64_t lost)
{
  list_.push_back({"RTT p99, room of " + std::to_string(clients) + ": relay ÷ direct WS", fixed(p99_ratio, 2) + "×",
                   "≤ " + fixed(room_p99_ratio_limit, 1) + "×", p99_ratio <= room_p99_ratio_limit});
  list_.push_back({"loss, room of " + std::to_string(clients), std::to_string(lost) + " datagrams", "0", lost == 0});
}

void targets::idle_memory(bool tls, const std::string& scheme, size_t sessions, double kib_per_session)
{
  double limit = tls ? wss_session_kib_limit : ws_session_kib_limit;
  list_.push_back({"relay VmRSS per idle " + scheme + " session at " + std::to_string(sessions),
                   fixed(kib_per_session, 1) + " KiB", "≤ " + fixed(limit, 0) + " KiB", kib_per_session <= limit});
}

// Only the run counts decide; the totals are shown for the reader. Equal totals could hide runs
// that differ in opposite directions, such as 5 lost against 3 drops and then 3 against 5. With no
// runs at all, 0 of 0 counts as met.
void targets::loss_is_drops(size_t matched, size_t runs, uint64_t lost, uint64_t rcvbuf)
{
  list_.push_back({"UDP loss equals the kernel's RcvbufErrors count, run by run",
                   std::to_string(matched) + " of " + std::to_string(runs) + " runs (lost " + std::to_string(lost) +
                       ", RcvbufErrors +" + std::to_string(rcvbuf) + ")",
                   "all", matched == runs});
}

void targets::print(bool quick) const
{
  // The last column has no title and holds the verdict. A quick run keeps its verdicts, and only
  // the heading warns about them.
  std::printf("\n## Targets%s\n\n| target | figure | limit | |\n|---|---:|---:|---|\n",
              quick ? " (quick run: not meaningful)" : "");
  for (const auto& t : list_)
    std::printf("| %s | %s | %s | %s |\n", t.what.c_str(), t.figure.c_str(), t.limit.c_str(), t.met ? "PASS" : "MISS");
}
