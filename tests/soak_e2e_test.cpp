// Thousands of sessions in rounds, end to end: each round opens one per client against
// Beast's WebSocket server, carries a datagram each way on it, and leaves it to idle out
// at its first keepalive tick. After every round the program is back where it was: its
// memory near the first round's level, and every file descriptor a session took given
// back. It prints its figures for the README. About 70 s.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/proc_status.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr size_t sessions = 5000;
constexpr int rounds = 3;
// Datagrams in flight at once: few enough for every socket buffer on the way, so that a
// missing echo is the program's doing.
constexpr size_t turn = 64;
// Loopback answers within milliseconds; this bounds a wait only when something is wrong.
constexpr auto arrive = 2s;
// With -idle 1s a session ends at its first keepalive tick, 20 s after it opened.
constexpr auto tick = 20s;
constexpr auto slack = 10s;
// The program drops an ended session from its table just after hanging up.
constexpr auto settle = 5s;
// A client socket each, and the bridge's end of every link, with room.
constexpr size_t fds_wanted = 2 * sessions + 512;
// Allocator slack between rounds, not growth per session: a session left behind costs
// well over a KiB, so 5,000 of them show.
constexpr double rss_growth_allowed = 0.10;
constexpr long fd_slack = 2;

struct round_figures {
  double open_s = 0;      // until every session had carried its echo
  long rss_open_kib = 0;  // with every session open
  size_t fds_open = 0;
  double ended_s = 0;     // until the last session had ended, from the round's start
  long rss_ended_kib = 0; // once every session had ended
  size_t fds_ended = 0;
};

TEST(soak, RoundsOfFiveThousandSessionsLeaveNeitherMemoryNorDescriptorsBehind)
{
  // Raised before the program starts, so that it inherits the limit too.
  ASSERT_GE(raise_fd_limit(fds_wanted), fds_wanted) << "the hard limit on open files is too low for this test";
  uint16_t port = free_tcp_port();
  running_bridge program =
    start_bridge({"-url", "ws://127.0.0.1:" + std::to_string(port) + "/brisalto", "-idle", "1s"});
  pid_t pid = program->pid();

  std::vector<std::unique_ptr<udp_peer>> clients;
  std::set<std::string> everyone;
  for (size_t i = 0; i < sessions; ++i) {
    clients.push_back(std::make_unique<udp_peer>());
    everyone.insert(connected(*clients.back()));
  }

  auto fds_start = open_fds(pid);
  auto rss_start = resident_kib(pid);
  ASSERT_TRUE(fds_start && rss_start);
  std::printf("soak: %zu sessions a round, %d rounds; at the start: VmRSS %ld KiB, %zu fds\n", sessions, rounds,
              *rss_start, *fds_start);

  std::vector<round_figures> figures;
  for (int r = 0; r < rounds; ++r) {
    // A bridge of the round's own on the same port: the last round's connections went
    // with the last one.
    beast_bridge bridge({.port = port});
    round_figures f;
    auto began = clock_type::now();
    std::vector<std::string> logs;
    auto take_logs = [&] {
      while (auto m = next_log(*program.proc, 0ms))
        logs.push_back(std::move(*m));
    };

    for (size_t from = 0; from < sessions; from += turn) {
      size_t to = std::min(from + turn, sessions);
      for (size_t i = from; i < to; ++i)
        clients[i]->send(program.port, "round " + std::to_string(r) + " client " + std::to_string(i));
      for (size_t i = from; i < to; ++i) {
        auto d = clients[i]->receive(arrive);
        ASSERT_TRUE(d) << "round " << r << ", client " << i << ": no echo";
        ASSERT_EQ(std::string(d->data.begin(), d->data.end()),
                  "round " + std::to_string(r) + " client " + std::to_string(i));
      }
      // Read as it comes: a full pipe would stall the program.
      take_logs();
    }
    f.open_s = seconds(clock_type::now() - began);
    f.rss_open_kib = resident_kib(pid).value_or(0);
    f.fds_open = open_fds(pid).value_or(0);
    auto rest = logs_until_quiet(*program.proc, 200ms);
    logs.insert(logs.end(), rest.begin(), rest.end());
    EXPECT_EQ(logs.size(), sessions) << "round " << r << ": one line per session, no failure";
    EXPECT_EQ(std::set<std::string>(logs.begin(), logs.end()), everyone) << "round " << r;
    ASSERT_EQ(bridge.connections(), sessions) << "round " << r;

    // Every session ends at its first tick: the program hangs up, without a close frame.
    auto until = clock_type::now() + tick + slack;
    size_t dropped = 0;
    for (size_t i = 0; i < sessions; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
      ASSERT_TRUE(bridge.wait_end(i, std::max(left, 0ms))) << "round " << r << ", session " << i << " still open";
      auto c = bridge.at(i);
      EXPECT_EQ(c.messages.size(), 1u);
      dropped += c.end == beast_bridge::ending::dropped;
    }
    EXPECT_EQ(dropped, sessions) << "round " << r << ": idle sessions end without a close frame";
    f.ended_s = seconds(clock_type::now() - began);

    for (auto deadline = clock_type::now() + settle; clock_type::now() < deadline;) {
      f.fds_ended = open_fds(pid).value_or(0);
      if (f.fds_ended <= *fds_start + fd_slack)
        break;
      std::this_thread::sleep_for(50ms);
    }
    f.rss_ended_kib = resident_kib(pid).value_or(0);
    EXPECT_EQ(logs_until_quiet(*program.proc, 100ms), std::vector<std::string>{}) << "sessions end silently";
    ASSERT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";

    std::printf("soak round %d: %zu sessions opened and echoed in %.1f s (VmRSS %ld KiB, %zu fds); "
                "all ended after %.1f s (VmRSS %ld KiB, %zu fds)\n",
                r + 1, sessions, f.open_s, f.rss_open_kib, f.fds_open, f.ended_s, f.rss_ended_kib, f.fds_ended);
    std::fflush(stdout);
    figures.push_back(f);
  }

  for (int r = 0; r < rounds; ++r) {
    EXPECT_LE(static_cast<long>(figures[r].fds_ended), static_cast<long>(*fds_start) + fd_slack) << "round " << r + 1;
    EXPECT_GE(static_cast<long>(figures[r].fds_ended), static_cast<long>(*fds_start) - fd_slack) << "round " << r + 1;
    if (!address_sanitized) {
      EXPECT_LE(figures[r].rss_ended_kib, static_cast<long>(figures[0].rss_ended_kib * (1 + rss_growth_allowed)))
        << "round " << r + 1 << " against round 1, KiB";
    }
  }
}

}  // namespace
