// A console that takes no output: standard error is a pipe nobody reads (a pager that
// hung, a "| tee" that stopped; on Windows, a text selection in the console window), while
// the program logs thousands of lines. The relay goes on relaying, and once the pipe is
// read every line is there, whole.

#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/standalone_bridge.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto arrive = 2s;
// Each of these datagrams fails its dial and logs a line of about 160 bytes: 3,000 of them
// are 480 kB, several times what a pipe holds (64 KiB on Linux).
constexpr int refused_datagrams = 3000;

TEST(blocked_console, RelayGoesOnAndEveryLineComesOnceTheConsoleIsRead)
{
  uint16_t port = free_tcp_port();
  standalone_bridge bridge({.port = port, .accept = 1});  // then dials meet a closed port
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", clean_env());
  udp_peer served, refused;

  served.send(program.port, "hello");
  ASSERT_EQ(next_log(*program.proc, arrive), connected(served));
  ASSERT_TRUE(served.receive(arrive));
  ASSERT_TRUE(bridge.wait_event("stopped listening", arrive)) << bridge.events();

  // From here on standard error is not read. The refused client's datagrams come 10 at a
  // time; between them the served client's must keep coming back.
  clock_type::duration slowest{};
  for (int sent = 0, k = 0; sent < refused_datagrams; ++k) {
    for (int i = 0; i < 10; ++i, ++sent)
      refused.send(program.port, "no bridge for me");
    std::string data = "still served " + std::to_string(k);
    auto at = clock_type::now();
    served.send(program.port, data);
    auto echo = served.receive(arrive);
    ASSERT_TRUE(echo) << "the relay stopped after " << sent << " refused dials";
    ASSERT_EQ(std::string(echo->data.begin(), echo->data.end()), data);
    slowest = std::max(slowest, clock_type::now() - at);
  }
  std::printf("blocked console: %d lines queued, slowest round trip beside them %.1f ms\n", refused_datagrams,
              std::chrono::duration<double, std::milli>(slowest).count());

  std::string refusal = request_failed + "Get \"http" + url.substr(2) + "\": dial tcp 127.0.0.1:" +
                        std::to_string(port) + ": connect: connection refused";
  for (int i = 0; i < refused_datagrams; ++i) {
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message) << "line " << i << " never came";
    ASSERT_EQ(*message, refusal) << "line " << i;
  }
  EXPECT_EQ(logs_until_quiet(*program.proc, 300ms), std::vector<std::string>{});
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

// A console that takes nothing for so long that the log's queue fills (about 1 MiB, some
// 7,000 lines): only the receive loop waits for it. A session opened before goes on: the
// bridge's message reaches its game, the bridge's ping is answered, and the program's own
// keepalive ping goes out at its tick. Once the console is read, the loop goes on.
TEST(full_log_queue, OnlyTheReceiveLoopWaitsForTheConsole)
{
  // Rounds of refused datagrams, a line of about 190 bytes each: the queue and the pipe
  // hold some 5,800 of them. A slow build (the .exe under Wine) drops some at its socket,
  // so the rounds go on until the loop holds a probe, within a bound.
  constexpr int max_rounds = 400;
  constexpr auto held_after = 3s;  // far more than a round of refused dials takes
  std::optional<tcp_listener> listener(std::in_place);
  std::string url = "ws://127.0.0.1:" + std::to_string(listener->port()) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", clean_env());
  udp_peer served, refused;

  served.send(program.port, "hello");
  auto conn = listener->accept(arrive);
  ASSERT_TRUE(conn) << "no dial";
  ASSERT_TRUE(answer_handshake(*conn, arrive));
  ASSERT_EQ(next_log(*program.proc, arrive), connected(served));
  auto opened = clock_type::now();
  ASSERT_TRUE(read_frame(*conn, arrive));
  listener.reset();  // from here on, dials are refused

  // Standard error is not read from here on. After each round a probe from the served
  // client: while it comes through, the loop still reads.
  std::optional<std::string> held;
  for (int round = 0; round < max_rounds && !held; ++round) {
    for (int i = 0; i < 100; ++i)
      refused.send(program.port, "no bridge for me");
    std::string probe = "probe " + std::to_string(round);
    served.send(program.port, probe);
    if (auto f = read_frame(*conn, held_after)) {
      ASSERT_EQ(f->payload, probe);
    } else {
      held = probe;
    }
  }
  ASSERT_TRUE(held) << "the receive loop never waited for the console";

  conn->write(server_frame(0x82, "downlink"));
  auto d = served.receive(arrive);
  ASSERT_TRUE(d) << "the bridge's message did not reach the game";
  EXPECT_EQ(d->data, bytes_of("downlink"));
  conn->write(server_frame(0x89, "abc"));
  auto pong = read_frame(*conn, arrive);
  ASSERT_TRUE(pong) << "the bridge's ping was not answered";
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "abc");
  // The keepalive's first ping is due 20 s after the session opened; the held probe may
  // not come before it.
  auto ping = read_frame(*conn, std::chrono::duration_cast<std::chrono::milliseconds>(opened + 25s - clock_type::now()));
  ASSERT_TRUE(ping) << "no keepalive ping while the console was full";
  ASSERT_EQ(ping->opcode, 0x9) << "a frame with " << ping->payload << " came first";
  conn->write(server_frame(0x8A, ping->payload));

  // Read now: every line is there, and the loop takes the probe it held.
  int lines = 0;
  while (auto m = next_log(*program.proc, 1s)) {
    ASSERT_TRUE(m->starts_with(request_failed)) << "line " << lines << ": " << *m;
    ++lines;
  }
  std::printf("full log queue: %d lines once read\n", lines);
  auto uplink = read_frame(*conn, arrive);
  ASSERT_TRUE(uplink) << "the held datagram never left";
  EXPECT_EQ(uplink->payload, *held);
}

}  // namespace
