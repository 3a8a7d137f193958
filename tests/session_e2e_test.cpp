// How sessions end, end to end, on the program's own clock: the 20-second keepalive tick
// and the 10-second wait for a pong. Each case takes half a minute, so each is a test of
// its own and they run side by side.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/raw_tcp.hpp"
#include "support/udp_peer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

constexpr auto arrive = 2s;
// The program's keepalive tick, and its wait for a pong, with room for a loaded machine.
constexpr auto tick = 20s;
constexpr auto pong_wait = 10s;
constexpr auto slack = 5s;

std::string connected(const udp_peer& game)
{
  return "Da ket noi server (127.0.0.1:" + std::to_string(game.port()) + ")";
}

double seconds(clock_type::duration d)
{
  return std::chrono::duration<double>(d).count();
}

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

std::string accept_for(std::string_view key)
{
  std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
  return std::string(out, static_cast<size_t>(n));
}

// The value of header `name` (in any letter case) in a request head.
std::string header_value(const std::string& head, std::string_view name)
{
  auto lower = [](std::string s) {
    for (char& ch : s)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos)
      break;
    std::string line = head.substr(at + 2, end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(std::string(name))) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    at = end;
  }
  return "";
}

struct frame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// One whole frame; the header within `timeout`, the rest promptly after it.
std::optional<frame> read_frame(tcp_conn& c, std::chrono::milliseconds timeout)
{
  auto head = c.read_exact(2, timeout);
  if (!head)
    return std::nullopt;
  frame f;
  auto b0 = static_cast<uint8_t>((*head)[0]), b1 = static_cast<uint8_t>((*head)[1]);
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7f;
  if (len >= 126) {
    auto ext = c.read_exact(len == 126 ? 2 : 8, arrive);
    if (!ext)
      return std::nullopt;
    len = 0;
    for (char ch : *ext)
      len = len << 8 | static_cast<uint8_t>(ch);
  }
  std::string key(4, '\0');
  if (f.masked) {
    auto k = c.read_exact(4, arrive);
    if (!k)
      return std::nullopt;
    key = *k;
  }
  auto payload = c.read_exact(static_cast<size_t>(len), arrive);
  if (!payload)
    return std::nullopt;
  f.payload = *payload;
  for (size_t i = 0; i < f.payload.size(); ++i)
    f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

TEST(session_end, BridgeThatNeverAnswersAPingIsDropped)
{
  tcp_listener server;
  running_bridge program =
    start_bridge({"-url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/brisalto"});
  udp_peer game;

  game.send(program.port, "hello");
  auto conn = server.accept(arrive);
  ASSERT_TRUE(conn) << "no dial";
  auto request = conn->read_until("\r\n\r\n", arrive);
  ASSERT_TRUE(request);
  std::string key = header_value(*request, "Sec-WebSocket-Key");
  ASSERT_FALSE(key.empty()) << *request;
  conn->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n");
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
