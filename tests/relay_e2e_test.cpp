// The built program end to end, over loopback: how datagrams and bridge messages cross
// between game clients and their WebSocket connections, and how it fares when the bridge
// is missing, refuses, or hangs up.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/test_ca.hpp"
#include "support/trust.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::PrintTo;

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
constexpr auto arrive = 2s;
// A session over TLS opens once the chain is checked: under Wine, in a process that has
// not looked at the system's store before, beside other tests, that alone can take
// seconds. The log line comes first, so that a refused chain shows its reason.
constexpr auto tls_opens_within = 10s;
// How long "nothing came" is waited for, when nothing else would show it.
constexpr auto silence = 300ms;
// The same once the datagrams that should come have come: one sent astray would have
// left the program beside them.
constexpr auto astray = 50ms;

std::vector<bytes> payloads(const beast_bridge::connection& c)
{
  std::vector<bytes> out;
  for (const auto& m : c.messages)
    out.push_back(m.data);
  return out;
}

bool all_binary(const beast_bridge::connection& c)
{
  return std::all_of(c.messages.begin(), c.messages.end(), [](const auto& m) { return m.binary; });
}

// Relaying, with two game clients on one program and Beast echoing as the bridge.

class relay : public testing::Test {
protected:
  beast_bridge bridge;
  running_bridge program = start_bridge({"-url", bridge.url()});
  udp_peer a, b;

  // Opens `game`'s session with `hello` and takes the echo; `index` is its connection.
  void open_session(udp_peer& game, std::string_view hello, size_t* index)
  {
    size_t i = bridge.connections();
    game.send(program.port, hello);
    ASSERT_TRUE(bridge.wait_messages(i, 1, arrive));
    EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
    expect_datagram(game, bytes_of(hello));
    *index = i;
  }

  void expect_datagram(udp_peer& game, const bytes& data)
  {
    auto d = game.receive(arrive);
    ASSERT_TRUE(d) << "no datagram of " << data.size() << " bytes";
    EXPECT_EQ(d->from_port, program.port) << "replies come from the address the game sent to";
    EXPECT_EQ(d->data, data);
  }

  void expect_nothing(udp_peer& game, std::chrono::milliseconds wait = silence)
  {
    auto d = game.receive(wait);
    EXPECT_FALSE(d) << "unexpected datagram of " << d->data.size() << " bytes";
  }

  void TearDown() override
  {
    EXPECT_EQ(logs_until_quiet(*program.proc, 50ms), std::vector<std::string>{}) << "nothing else is logged";
  }
};

TEST_F(relay, EachClientHasItsOwnConnectionAndEachDatagramIsOneMessage)
{
  size_t ia = 0, ib = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "a: hello", &ia));
  ASSERT_NO_FATAL_FAILURE(open_session(b, "b: hello", &ib));
  ASSERT_NE(ia, ib);

  // Sizes a game uses, the empty datagram, and the largest one IPv4 carries.
  std::vector<bytes> from_a{bytes_of("a: hello")}, from_b{bytes_of("b: hello")};
  for (size_t size : {size_t{1}, size_t{0}, size_t{17}, size_t{1200}, size_t{65507}, size_t{3}}) {
    from_a.push_back(pattern(size, 1));
    from_b.push_back(pattern(size, 2));
    a.send(program.port, from_a.back());
    b.send(program.port, from_b.back());
  }

  ASSERT_TRUE(bridge.wait_messages(ia, from_a.size(), arrive));
  ASSERT_TRUE(bridge.wait_messages(ib, from_b.size(), arrive));
  EXPECT_EQ(bridge.connections(), 2u);
  for (auto [i, sent] : {std::pair{ia, &from_a}, std::pair{ib, &from_b}}) {
    auto c = bridge.at(i);
    EXPECT_TRUE(all_binary(c));
    EXPECT_EQ(payloads(c), *sent) << "connection " << i;
  }

  // Each echo goes back to its own client, unchanged and in order, and to no one else.
  for (size_t k = 1; k < from_a.size(); ++k) {
    ASSERT_NO_FATAL_FAILURE(expect_datagram(a, from_a[k]));
    ASSERT_NO_FATAL_FAILURE(expect_datagram(b, from_b[k]));
  }
  expect_nothing(a, astray);
  expect_nothing(b, astray);
}

TEST_F(relay, BridgeBinaryMessagesReachOnlyTheirClientAndTextReachesNobody)
{
  size_t ia = 0, ib = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "a: hello", &ia));
  ASSERT_NO_FATAL_FAILURE(open_session(b, "b: hello", &ib));

  bridge.send_binary(ia, {});
  expect_datagram(a, {});

  bridge.send_text(ia, "not for the game");
  expect_nothing(a);
  bridge.send_binary(ia, bytes_of("after the text"));
  expect_datagram(a, bytes_of("after the text"));

  bridge.send_binary(ib, bytes_of("for b"));
  expect_datagram(b, bytes_of("for b"));
  expect_nothing(a, astray);
  expect_nothing(b, astray);
}

TEST_F(relay, DatagramsKeepTheirOrderBothWays)
{
  constexpr int count = 200;
  // Sending runs at most this far ahead of the echoes, so no socket buffer overflows
  // and a lost datagram is the program's doing.
  constexpr int window = 16;

  std::vector<bytes> sent, echoed;
  auto take_echo = [&] {
    auto d = a.receive(arrive);
    if (d)
      echoed.push_back(std::move(d->data));
    return d.has_value();
  };
  for (int k = 0; k < count; ++k) {
    sent.push_back(bytes_of("datagram " + std::to_string(k)));
    a.send(program.port, sent.back());
    if (k >= window) {
      ASSERT_TRUE(take_echo()) << "echo " << echoed.size() << " missing";
    }
  }
  while (echoed.size() < sent.size())
    ASSERT_TRUE(take_echo()) << "echo " << echoed.size() << " missing";

  ASSERT_TRUE(bridge.wait_messages(0, count, arrive));
  EXPECT_EQ(payloads(bridge.at(0)), sent);
  EXPECT_EQ(echoed, sent);
  EXPECT_EQ(next_log(*program.proc, 0ms), connected(a));
}

TEST_F(relay, AFloodFromOneClientDoesNotHoldUpTheOthers)
{
  size_t ia = 0, ib = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "a: hello", &ia));
  ASSERT_NO_FATAL_FAILURE(open_session(b, "b: hello", &ib));

  // Faster than the program can carry: its socket is never empty while this runs.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto end = std::chrono::steady_clock::now() + 4s;
    while (!stop && std::chrono::steady_clock::now() < end)
      a.send(program.port, "flood");
  });
  std::this_thread::sleep_for(300ms);
  auto sent_at = std::chrono::steady_clock::now();
  // (A datagram from b now would mostly be dropped by the full socket, as it should be:
  // only the way back to b shows whether the program still serves others.)
  bridge.send_binary(ib, bytes_of("for b"));
  auto d = b.receive(arrive);
  auto took = std::chrono::steady_clock::now() - sent_at;
  stop = true;
  flood.join();

  ASSERT_TRUE(d) << "b heard nothing during the flood";
  EXPECT_EQ(d->data, bytes_of("for b"));
  EXPECT_LT(took, 3s) << "b was served only once the flood was over";
}

TEST_F(relay, ConnectionClosedByTheBridgeIsReplacedOnTheNextDatagram)
{
  size_t first = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "before", &first));

  bridge.close(first);
  ASSERT_TRUE(bridge.wait_end(first, arrive));
  auto old = bridge.at(first);
  EXPECT_EQ(old.end, beast_bridge::ending::close_frame) << "the program answers the close frame; " << old.end_reason;
  EXPECT_EQ(old.close_code, 1000);
  // The program drops the session on its own thread just after its answer has gone.
  std::this_thread::sleep_for(100ms);

  size_t second = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "after", &second));
  EXPECT_NE(second, first);
  EXPECT_EQ(payloads(bridge.at(first)), std::vector<bytes>{bytes_of("before")});
  EXPECT_EQ(payloads(bridge.at(second)), std::vector<bytes>{bytes_of("after")});
}

// Over TLS, as the real bridge is reached: a frame up to a record's size goes out as one
// record, a larger one in pieces, and messages larger than a record come in across
// several; the program reads and writes the socket through OpenSSL itself.

class relay_tls : public testing::Test {
protected:
  trust t;
  test_ca::issued id = t.ca.issue({{"localhost"}, {"127.0.0.1"}});
  beast_bridge bridge{{.cert_pem = id.cert_pem, .key_pem = id.key_pem}};
  running_bridge program = start_bridge({"-url", "wss://localhost:" + std::to_string(bridge.port()) + "/brisalto"},
                                        "127.0.0.1", t.env());
  udp_peer game;
};

TEST_F(relay_tls, EverySizeCrossesWholeAndInOrderBothWays)
{
  game.send(program.port, "hello");
  ASSERT_EQ(next_log(*program.proc, tls_opens_within), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  auto first = game.receive(arrive);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, bytes_of("hello"));

  // Around 16,384 bytes of frame (header included) a frame stops fitting one record.
  std::vector<bytes> sent{bytes_of("hello")};
  uint8_t seed = 0;
  for (size_t size : {0, 1, 125, 126, 1200, 16379, 16380, 16381, 16384, 40000, 65507, 3})
    sent.push_back(pattern(size, ++seed));
  for (size_t k = 1; k < sent.size(); ++k)
    game.send(program.port, sent[k]);
  ASSERT_TRUE(bridge.wait_messages(0, sent.size(), arrive));
  EXPECT_EQ(payloads(bridge.at(0)), sent);

  std::vector<bytes> echoed{first->data};
  while (echoed.size() < sent.size()) {
    auto d = game.receive(arrive);
    ASSERT_TRUE(d) << "echo " << echoed.size() << " missing";
    echoed.push_back(std::move(d->data));
  }
  EXPECT_EQ(echoed, sent);

  // A burst from the bridge, sizes mixed, arrives whole and in order.
  std::vector<bytes> burst;
  for (int k = 0; k < 60; ++k) {
    burst.push_back(pattern(static_cast<size_t>(k % 3 == 0 ? 30000 : k * 37), static_cast<uint8_t>(k)));
    bridge.send_binary(0, burst.back());
  }
  std::vector<bytes> got;
  while (got.size() < burst.size()) {
    auto d = game.receive(arrive);
    ASSERT_TRUE(d) << "datagram " << got.size() << " of the burst missing";
    got.push_back(std::move(d->data));
  }
  EXPECT_EQ(got, burst);
  EXPECT_EQ(logs_until_quiet(*program.proc, 50ms), std::vector<std::string>{});
}

TEST_F(relay_tls, BridgeThatHangsUpWithoutClosingIsAnsweredWith1000AndReplaced)
{
  // No close frame and no TLS closing alert: the program still ends the link with 1000,
  // at once, and the next datagram opens a new one.
  game.send(program.port, "before");
  ASSERT_EQ(next_log(*program.proc, tls_opens_within), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  ASSERT_TRUE(game.receive(arrive));

  bridge.hang_up(0);
  ASSERT_TRUE(bridge.wait_end(0, arrive));
  auto old = bridge.at(0);
  EXPECT_EQ(old.end, beast_bridge::ending::close_frame) << old.end_reason;
  EXPECT_EQ(old.close_code, 1000);
  std::this_thread::sleep_for(100ms);  // the teardown takes the entry out just after

  game.send(program.port, "after");
  ASSERT_TRUE(bridge.wait_messages(1, 1, arrive));
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  EXPECT_EQ(payloads(bridge.at(1)), std::vector<bytes>{bytes_of("after")});
  EXPECT_EQ(logs_until_quiet(*program.proc, 50ms), std::vector<std::string>{});
}

// Dial failures: each datagram that finds no session tries once, logs one line, and is
// dropped; the program goes on serving.

// Sends `rounds` datagrams one after another and expects each to fail its dial with a
// message matching `pattern`; `serve` plays the server in each attempt.
void expect_dial_failures(running_bridge& program, udp_peer& game, const std::string& pattern, int rounds,
                          const std::function<void()>& serve = {})
{
  for (int r = 0; r < rounds; ++r) {
    game.send(program.port, "attempt " + std::to_string(r));
    if (serve) {
      ASSERT_NO_FATAL_FAILURE(serve());
    }
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message) << "attempt " << r;
    EXPECT_TRUE(std::regex_match(*message, std::regex(pattern))) << *message;
  }
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

TEST(bridge_down, EachDatagramFailsOnceUntilTheBridgeIsUp)
{
  uint16_t port = free_tcp_port();
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/brisalto";
  running_bridge program = start_bridge({"-url", url});
  udp_peer game;

  expect_dial_failures(program, game,
                       R"(Khong ket noi duoc server: failed to WebSocket dial: failed to send handshake request: )"
                       R"(Get "http://127\.0\.0\.1:)" + std::to_string(port) + R"(/brisalto": .+)",
                       3);
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});

  beast_bridge bridge({.port = port});
  game.send(program.port, "now");
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(payloads(bridge.at(0)), std::vector<bytes>{bytes_of("now")}) << "failed datagrams are not kept";
}

struct refusal_case {
  std::string name;
  std::string url;      // "{port}" is the scripted server's
  std::string answer;   // the scripted server's reply to the handshake; empty: no server
  std::string message;  // a regular expression for the whole log message
};

class dial_refused : public testing::TestWithParam<refusal_case> {};

TEST_P(dial_refused, EachDatagramLogsOneLineAndTheProgramGoesOn)
{
  const refusal_case& c = GetParam();
  tcp_listener server;
  running_bridge program =
    start_bridge({"-url", replace_all(c.url, "{port}", std::to_string(server.port()))});
  udp_peer game;

  auto serve = [&] {
    auto req = take_request(server, arrive);
    ASSERT_TRUE(req) << "no dial, or no request";
    EXPECT_TRUE(req->head.starts_with("GET /brisalto HTTP/1.1\r\n")) << req->head;
    req->conn.write(c.answer);
  };
  expect_dial_failures(program, game, c.message, 2, c.answer.empty() ? std::function<void()>{} : serve);
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
  e2e, dial_refused,
  testing::Values(
    refusal_case{"unknown_scheme", "ftp://x/y", "",
                 R"(Khong ket noi duoc server: failed to WebSocket dial: unexpected url scheme: "ftp")"},
    // Boost.URL alone reads this as 127.0.0.1 with no port, and the dial went to port 80.
    refusal_case{"nul_after_the_host", "ws://127.0.0.1%00:{port}/brisalto", "",
                 R"(Khong ket noi duoc server: failed to WebSocket dial: failed to parse url: )"
                 R"(parse "ws://127\.0\.0\.1%00:\d+/brisalto": invalid URL escape "%00")"},
    refusal_case{"plain_http", "ws://127.0.0.1:{port}/brisalto",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok",
                 R"(Khong ket noi duoc server: failed to WebSocket dial: .*)"
                 R"(expected handshake response status code 101 but got 200)"},
    refusal_case{"wrong_accept_key", "ws://127.0.0.1:{port}/brisalto",
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: bm90IHRoZSBhbnN3ZXI=\r\n\r\n",
                 R"(Khong ket noi duoc server: failed to WebSocket dial: .*)"
                 R"(invalid Sec-WebSocket-Accept "bm90IHRoZSBhbnN3ZXI=".*)"}),
  [](const auto& info) { return info.param.name; });

}  // namespace
