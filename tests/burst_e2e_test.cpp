// A burst of datagrams from a thousand clients while the first one's dial holds the
// receive loop, end to end: the program stays bounded in memory, opens one session per
// client, and every session carries its traffic; beside it, the bystanders of
// support/beside_healthy.hpp are served throughout.

#include "support/beside_healthy.hpp"
#include "support/bridge_program.hpp"
#include "support/helpers.hpp"
#include "support/proc_status.hpp"
#include "support/standalone_bridge.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using namespace fault_e2e;

// A hundred datagrams from each client, while the first one's dial is held this long by
// the bridge.
constexpr int burst_rounds = 100;
constexpr auto burst_hold = 2s;

class burst_during_dial : public beside_healthy {};

TEST_F(burst_during_dial, ProgramStaysBoundedAndEverySessionCarriesItsTraffic)
{
  ASSERT_GE(fd_limit, fds_wanted) << "the hard limit on open files is too low for this test";
  standalone_bridge held({.port = port, .hold_first = burst_hold});
  std::vector<std::unique_ptr<udp_peer>> clients;
  for (size_t i = 0; i < burst_clients; ++i)
    clients.push_back(std::make_unique<udp_peer>());
  auto label = [](size_t i, std::string_view what) { return "c" + std::to_string(i) + " " + std::string(what); };
  pid_t pid = program->pid();
  long rss_before = resident_kib(pid).value_or(0);

  clients[0]->send(program.port, "dial");
  ASSERT_TRUE(held.wait_event("holding", arrive)) << held.events();
  auto burst_began = clock_type::now();
  for (int r = 0; r < burst_rounds; ++r)
    for (size_t i = 0; i < burst_clients; ++i)
      clients[i]->send(program.port, label(i, "r" + std::to_string(r)));
  double burst_took = seconds(clock_type::now() - burst_began);
  ASSERT_FALSE(held.has_event("open 0")) << "the burst took " << burst_took << " s, longer than the held dial";

  // The program works through what its socket kept of the burst: a dial per new client.
  // Its log is read all the while, or a full pipe would stall it.
  std::vector<std::string> logs;
  long rss_peak = rss_before;
  std::optional<clock_type::time_point> dialled, last_news;
  for (auto until = clock_type::now() + 60s; clock_type::now() < until;) {
    if (auto m = next_log(*program.proc, 50ms)) {
      logs.push_back(std::move(*m));
      last_news = clock_type::now();
    }
    rss_peak = std::max(rss_peak, resident_kib(pid).value_or(0));
    if (!dialled && held.has_event("open 0"))
      dialled = clock_type::now();
    if (dialled && clock_type::now() - std::max(*dialled, last_news.value_or(*dialled)) > 1s)
      break;
  }
  ASSERT_TRUE(dialled) << "the held dial never completed";
  double drained = last_news ? seconds(*last_news - *dialled) : 0;
  ASSERT_EQ(program->wait_exit(0ms), std::nullopt) << "the program survives the burst";
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front(), connected(*clients[0]));
  size_t opened_in_burst = logs.size();

  // Each client that got a session had its datagrams echoed back to it, and to no one else.
  std::set<std::string> opened(logs.begin(), logs.end());
  size_t echoes = 0;
  for (size_t i = 0; i < burst_clients; ++i) {
    size_t mine = 0;
    while (auto d = clients[i]->receive(0ms)) {
      std::string text(d->data.begin(), d->data.end());
      bool own = text.starts_with(label(i, "r")) || (i == 0 && text == "dial");
      EXPECT_TRUE(own) << "client " << i << " got " << text;
      ++mine;
    }
    if (opened.count(connected(*clients[i]))) {
      EXPECT_GE(mine, 1u) << "client " << i << " has a session but no echo";
    }
    echoes += mine;
  }

  // Then every client, in turns small enough for the sockets: its datagram comes back,
  // through its session or a new one.
  constexpr size_t turn = 50;
  for (size_t from = 0; from < burst_clients; from += turn) {
    for (size_t i = from; i < from + turn; ++i)
      clients[i]->send(program.port, label(i, "after"));
    for (size_t i = from; i < from + turn; ++i) {
      auto d = clients[i]->receive(arrive);
      ASSERT_TRUE(d) << "client " << i << ": no echo after the burst";
      EXPECT_EQ(std::string(d->data.begin(), d->data.end()), label(i, "after"));
    }
    while (auto m = next_log(*program.proc, 0ms))
      logs.push_back(std::move(*m));
    rss_peak = std::max(rss_peak, resident_kib(pid).value_or(0));
  }
  auto rest = logs_until_quiet(*program.proc, silence);
  logs.insert(logs.end(), rest.begin(), rest.end());

  // One session per client, each opened once, and no dial failed.
  std::set<std::string> expected;
  for (const auto& cl : clients)
    expected.insert(connected(*cl));
  EXPECT_EQ(logs.size(), burst_clients);
  EXPECT_EQ(std::set<std::string>(logs.begin(), logs.end()), expected);

  long rss_after = resident_kib(pid).value_or(0);
  std::printf("burst: %zu datagrams from %zu clients in %.2f s during a %.1f s dial; %zu sessions opened in "
              "%.2f s on what the socket kept, %zu echoes; then all %zu served\n",
              burst_clients * burst_rounds, burst_clients, burst_took, seconds(burst_hold), opened_in_burst, drained,
              echoes, burst_clients);
  std::printf("burst: program VmRSS %ld KiB before, %ld KiB peak, %ld KiB with %zu sessions\n", rss_before, rss_peak,
              rss_after, burst_clients + 2);
  // The kernel keeps no more of the burst than the socket's buffer, the program reads one
  // datagram at a time into one 64 KiB buffer, and it holds at most one session per
  // client, each a few tens of KiB: well under 100 MB for these thousand. 200 MB leaves
  // room for allocator slack and still fails a program that keeps the burst, or anything
  // per datagram, in memory.
  if (!address_sanitized) {
    EXPECT_LT(rss_peak, 200 * 1024) << "KiB";
  }
}

}  // namespace
