// How sessions end, end to end, on the program's own clock: the 20-second keepalive tick
// and the 10-second wait for a pong. Each case takes half a minute, so each is a test of
// its own and they run side by side.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto arrive = 2s;
// The program's keepalive tick, and its wait for a pong, with room for a loaded machine.
constexpr auto tick = 20s;
constexpr auto pong_wait = 10s;
constexpr auto slack = 5s;

TEST(session_end, SilentSessionIsDroppedAtTheFirstTickWithoutACloseFrame)
{
  beast_bridge bridge;
  running_bridge program = start_bridge({"-url", bridge.url(), "-idle", "1s"});
  udp_peer game;

  game.send(program.port, "only one");
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));

  ASSERT_TRUE(bridge.wait_end(0, tick + slack + 5s));
  auto c = bridge.at(0);
  EXPECT_EQ(c.end, beast_bridge::ending::dropped) << c.end_reason;
  double lived = seconds(c.ended - c.opened);
  EXPECT_GE(lived, seconds(tick - 2s));
  EXPECT_LE(lived, seconds(tick + slack));
  EXPECT_EQ(logs_until_quiet(*program.proc, 1s), std::vector<std::string>{}) << "sessions end silently";

  // The ended session is gone: the client's next datagram opens another.
  game.send(program.port, "again");
  ASSERT_TRUE(bridge.wait_messages(1, 1, arrive));
  EXPECT_EQ(bridge.at(1).messages[0].data, bytes_of("again"));
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
}

enum class traffic { to_bridge, to_game };

class busy_session : public testing::TestWithParam<traffic> {};

TEST_P(busy_session, OutlivesTheIdleLimit)
{
  // No echo: traffic in the other direction would keep the session alive on its own.
  beast_bridge bridge({.echo = false});
  running_bridge program = start_bridge({"-url", bridge.url(), "-idle", "3s"});
  udp_peer game;

  game.send(program.port, "open");
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));

  // Past the first tick and well into the second period, with traffic every second.
  auto until = bridge.at(0).opened + tick + 12s;
  for (size_t k = 1; clock_type::now() < until; ++k) {
    std::this_thread::sleep_for(1s);
    bytes data = bytes_of("beat " + std::to_string(k));
    if (GetParam() == traffic::to_bridge) {
      game.send(program.port, data);
      ASSERT_TRUE(bridge.wait_messages(0, k + 1, arrive)) << "beat " << k;
      EXPECT_EQ(bridge.at(0).messages[k].data, data);
    } else {
      bridge.send_binary(0, data);
      auto d = game.receive(arrive);
      ASSERT_TRUE(d) << "beat " << k;
      EXPECT_EQ(d->data, data);
    }
    ASSERT_EQ(bridge.at(0).end, beast_bridge::ending::open) << "ended after beat " << k;
  }
  EXPECT_EQ(bridge.connections(), 1u);
  EXPECT_EQ(logs_until_quiet(*program.proc, 100ms), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(slow, busy_session, testing::Values(traffic::to_bridge, traffic::to_game),
                         [](const auto& info) {
                           return info.param == traffic::to_bridge ? std::string("to_bridge")
                                                                   : std::string("to_game");
                         });

// A bridge that completes the opening handshake and then never says another word, not
// even a pong: Beast would answer pings by itself, so this one is scripted byte by byte.

TEST(session_end, BridgeThatNeverAnswersAPingIsDropped)
{
  tcp_listener server;
  running_bridge program =
    start_bridge({"-url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/brisalto"});
  udp_peer game;

  game.send(program.port, "hello");
  auto conn = server.accept(arrive);
  ASSERT_TRUE(conn) << "no dial";
  ASSERT_TRUE(answer_handshake(*conn, arrive));
  auto opened = clock_type::now();
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));

  auto data = read_frame(*conn, arrive);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->opcode, 2);
  EXPECT_EQ(data->payload, "hello");

  auto ping = read_frame(*conn, tick + slack);
  ASSERT_TRUE(ping) << "no ping";
  double ping_at = seconds(clock_type::now() - opened);
  EXPECT_TRUE(ping->fin);
  EXPECT_EQ(ping->opcode, 9);
  EXPECT_TRUE(ping->masked) << "a client masks every frame";
  EXPECT_EQ(ping->payload, "1");
  EXPECT_GE(ping_at, seconds(tick - 2s));
  EXPECT_LE(ping_at, seconds(tick + slack));

  // No pong: the program gives up on the bridge and hangs up without another frame.
  auto after = read_frame(*conn, pong_wait + slack + 5s);
  EXPECT_FALSE(after) << "frame with opcode " << after->opcode << " after the ping";
  ASSERT_TRUE(conn->ended()) << "the connection is still up";
  double lived = seconds(clock_type::now() - opened);
  EXPECT_GE(lived, seconds(tick + pong_wait - 2s));
  EXPECT_LE(lived, seconds(tick + pong_wait + slack + 1s));
  EXPECT_EQ(logs_until_quiet(*program.proc, 1s), std::vector<std::string>{}) << "sessions end silently";
}

}  // namespace
