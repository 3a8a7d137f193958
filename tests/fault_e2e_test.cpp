// Faults at the bridge's end, end to end: the built program against bridges that die,
// stall, hang in the handshake or send garbage. In each, the program goes on serving every
// other session (support/beside_healthy.hpp) and carries everything it promises to carry.

#include "support/beside_healthy.hpp"
#include "support/bridge_program.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/standalone_bridge.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using namespace fault_e2e;
using ::PrintTo;

// The program's own limits: a write to the bridge, and a whole dial.
constexpr auto write_deadline = 5s;
constexpr auto dial_deadline = 15s;

// The log message of a dial to `port` that found nothing listening.
std::string refused_at(uint16_t port)
{
  std::string at = "127.0.0.1:" + std::to_string(port);
  return request_failed + "Get \"http://" + at + "/brisalto\": dial tcp " + at + ": connect: connection refused";
}

// A bridge killed outright, traffic in flight both ways.

class bridge_killed : public beside_healthy {};

TEST_F(bridge_killed, OnlyItsSessionEndsAndTheNextDatagramOpensANewOneOnceItIsBack)
{
  auto doomed = std::make_unique<standalone_bridge>(standalone_bridge::options{.port = port});
  udp_peer a;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "a: hello"));

  // At most `window` datagrams ahead of their echoes, so that no socket buffer overflows
  // and whatever is lost, is lost to the kill.
  constexpr int window = 16;
  constexpr int before_kill = 60;
  std::vector<bytes> sent, echoed;
  for (int k = 0; k < before_kill; ++k) {
    sent.push_back(pattern(1000, k));
    a.send(program.port, sent.back());
    if (k >= window) {
      auto d = a.receive(arrive);
      ASSERT_TRUE(d) << "echo " << echoed.size() << " missing";
      echoed.push_back(std::move(d->data));
    }
  }
  doomed->kill();
  doomed.reset();
  while (auto d = a.receive(silence))
    echoed.push_back(std::move(d->data));
  // Everything up to the kill came back whole and in order; nothing after a lost one.
  ASSERT_GE(echoed.size(), static_cast<size_t>(before_kill - window));
  EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), sent.begin())) << "echoes altered or out of order";

  ASSERT_NO_FATAL_FAILURE(expect_bystanders_served("while a's bridge is down"));
  // The session ended without a word. A datagram of the burst read after its end dials,
  // in vain; nothing else may show.
  for (const auto& line : logs_until_quiet(*program.proc, silence))
    EXPECT_EQ(line, refused_at(port));

  // The session is gone, not lingering: the next datagram dials, and finds nobody.
  a.send(program.port, "a: nobody there");
  auto failed = next_log(*program.proc, arrive);
  EXPECT_EQ(failed, refused_at(port));

  standalone_bridge revived({.port = port});
  ASSERT_NO_FATAL_FAILURE(open_session(a, "a: again"));
  EXPECT_TRUE(revived.wait_event("open 0", arrive));
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

// The bridge's listener gone while it serves its sessions: every datagram of a client
// without a session is one dial, refused, one line, and lost; none reaches a bridge, and
// no dial is reported twice, while the bystanders are served throughout.
class listener_closed : public beside_healthy {};

TEST_F(listener_closed, EachDatagramWithoutASessionIsOneLineAndReachesNoBridge)
{
  constexpr size_t clients = 20;
  constexpr int rounds = 3;
  std::vector<std::unique_ptr<udp_peer>> games;
  for (size_t i = 0; i < clients; ++i)
    games.push_back(std::make_unique<udp_peer>());
  std::vector<std::string> logs;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < clients; ++i)
      games[i]->send(program.port, "lost " + std::to_string(i) + " " + std::to_string(r));
    expect_bystanders_served("in round " + std::to_string(r));
    for (size_t n = 0; n < clients; ++n) {
      auto m = next_log(*program.proc, arrive);
      ASSERT_TRUE(m) << "round " << r << ": " << n << " lines of " << clients;
      logs.push_back(std::move(*m));
    }
  }
  auto rest = logs_until_quiet(*program.proc, silence);
  logs.insert(logs.end(), rest.begin(), rest.end());
  EXPECT_EQ(logs, std::vector<std::string>(clients * rounds, refused_at(port)));
  for (size_t i = 0; i < clients; ++i)
    EXPECT_FALSE(games[i]->receive(0ms)) << "client " << i << " got an answer without a session";
}

// A bridge that stops reading: the program's writes fill its window and block.

class bridge_stops_reading : public beside_healthy {
protected:
  // a's session, on a connection of `stalled` that answers the handshake and then is
  // read only when the test says so.
  void open_stalled(tcp_listener& stalled, udp_peer& a, std::optional<tcp_conn>& conn)
  {
    a.send(program.port, "a: hello");
    auto accepted = stalled.accept(arrive);
    ASSERT_TRUE(accepted) << "no dial";
    conn.emplace(std::move(*accepted));
    ASSERT_TRUE(answer_handshake(*conn, arrive));
    EXPECT_EQ(next_log(*program.proc, arrive), connected(a));
  }
};

TEST_F(bridge_stops_reading, WriteDeadlineDropsItsSessionAndTheQueuedDatagramsOfOthersArrive)
{
  tcp_listener stalled({.port = port, .receive_buffer = 4096});
  udp_peer a;
  std::optional<tcp_conn> conn;
  ASSERT_NO_FATAL_FAILURE(open_stalled(stalled, a, conn));

  // Large datagrams from a, each followed by a probe from b: b's echo comes back only
  // while the loop is free, so the first probe that stays out marks the blocked write.
  // Half the write deadline tells a blocked loop from a busy machine.
  constexpr int max_datagrams = 500;  // ~30 MB, far more than any socket buffer holds
  constexpr auto probe_wait = 2500ms;
  std::vector<bytes> sent_a{bytes_of("a: hello")};
  std::vector<bytes> queued_b;
  clock_type::time_point blocked_at;
  for (int k = 0; k < max_datagrams && queued_b.empty(); ++k) {
    sent_a.push_back(pattern(60000, k));
    blocked_at = clock_type::now();
    a.send(program.port, sent_a.back());
    bytes probe = bytes_of("b: probe " + std::to_string(k));
    b.send(program.port, probe);
    if (auto d = b.receive(probe_wait)) {
      ASSERT_EQ(d->data, probe);
    } else {
      queued_b.push_back(probe);
    }
  }
  ASSERT_FALSE(queued_b.empty()) << "no write blocked after " << sent_a.size() << " datagrams";
  std::printf("write blocked at datagram %zu of 60000 bytes (%.1f MB sent)\n", sent_a.size() - 1,
              static_cast<double>(sent_a.size() - 1) * 60000 / 1e6);

  // More from the bystanders while the loop waits: they queue in the program's socket.
  std::vector<bytes> queued_c;
  for (int k = 0; k < 3; ++k) {
    queued_b.push_back(bytes_of("b: queued " + std::to_string(k)));
    b.send(program.port, queued_b.back());
    queued_c.push_back(bytes_of("c: queued " + std::to_string(k)));
    c.send(program.port, queued_c.back());
  }
  for (const auto& data : queued_b)
    ASSERT_NO_FATAL_FAILURE(expect_datagram(b, data, write_deadline + 3s));
  double held = seconds(clock_type::now() - blocked_at);
  for (const auto& data : queued_c)
    ASSERT_NO_FATAL_FAILURE(expect_datagram(c, data));
  std::printf("the bystanders' queued datagrams came back %.2f s after the blocked write began\n", held);
  EXPECT_GE(held, seconds(write_deadline) - 0.5);
  EXPECT_LE(held, seconds(write_deadline) + 2.0);

  // Read now, the stalled connection holds a's datagrams as binary frames, in order, then
  // ends: dropped, without a close frame. The write cut short leaves a partial frame.
  size_t frames = 0;
  while (auto f = read_frame(*conn, arrive)) {
    ASSERT_NE(f->opcode, 8) << "a close frame after " << frames << " messages";
    ASSERT_LT(frames, sent_a.size());
    EXPECT_EQ(f->opcode, 2);
    EXPECT_EQ(f->payload, std::string(sent_a[frames].begin(), sent_a[frames].end())) << "frame " << frames;
    ++frames;
  }
  EXPECT_TRUE(conn->ended()) << "the stalled connection is still up";
  EXPECT_EQ(frames, sent_a.size() - 1) << "every datagram whose write completed arrives; the one cut short does not";
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{}) << "sessions end silently";
}

// The same, with the datagrams coming in bursts that the program reads together and
// writes in one go: the write that blocks holds many of them. Only the datagram whose
// frame was cut short may be lost. Those whose bytes never left go, in order and once
// each, on the session the program opens next, counted from both connections.
TEST_F(bridge_stops_reading, BurstCutShortLosesAtMostOneDatagram)
{
  tcp_listener stalled({.port = port, .receive_buffer = 4096});
  udp_peer a;
  std::optional<tcp_conn> old_conn;
  ASSERT_NO_FATAL_FAILURE(open_stalled(stalled, a, old_conn));

  // Bursts of 24 datagrams of 2,000 bytes, each followed by a probe from b, until the
  // probe stays out: the loop waits on a write that holds a burst.
  constexpr int burst = 24;
  constexpr int max_bursts = 1000;  // ~48 MB, far more than any socket buffer holds
  constexpr auto probe_wait = 2500ms;
  std::vector<bytes> sent_a{bytes_of("a: hello")};
  std::optional<bytes> queued_probe;
  for (int k = 0; k < max_bursts && !queued_probe; ++k) {
    for (int i = 0; i < burst; ++i) {
      sent_a.push_back(pattern(2000, static_cast<int>(sent_a.size())));
      a.send(program.port, sent_a.back());
    }
    bytes probe = bytes_of("b: probe " + std::to_string(k));
    b.send(program.port, probe);
    if (auto d = b.receive(probe_wait)) {
      ASSERT_EQ(d->data, probe);
    } else {
      queued_probe = probe;
    }
  }
  ASSERT_TRUE(queued_probe) << "no write blocked after " << sent_a.size() << " datagrams";

  // Once the write deadline has passed, the datagrams that never left open a's next
  // session, on the same port; then the loop is free for b's probe.
  auto new_conn = stalled.accept(write_deadline + 3s);
  ASSERT_TRUE(new_conn) << "the datagrams given back opened no session";
  ASSERT_TRUE(answer_handshake(*new_conn, arrive));
  EXPECT_EQ(next_log(*program.proc, arrive), connected(a));
  ASSERT_NO_FATAL_FAILURE(expect_datagram(b, *queued_probe));

  auto frames_on = [&](tcp_conn& conn) {
    std::vector<std::string> out;
    while (auto f = read_frame(conn, 1s)) {
      EXPECT_EQ(f->opcode, 2) << "frame " << out.size();
      out.push_back(f->payload);
    }
    return out;
  };
  std::vector<std::string> before = frames_on(*old_conn);
  EXPECT_TRUE(old_conn->ended()) << "the stalled connection is still up";
  std::vector<std::string> after = frames_on(*new_conn);

  // Each connection carries a run of a's datagrams in order; the second run starts right
  // after the first, or one further on: the one datagram cut short.
  auto as_text = [](const bytes& d) { return std::string(d.begin(), d.end()); };
  ASSERT_LE(before.size(), sent_a.size());
  for (size_t i = 0; i < before.size(); ++i)
    ASSERT_EQ(before[i], as_text(sent_a[i])) << "old connection, frame " << i;
  size_t lost = sent_a.size() - before.size() - after.size();
  EXPECT_LE(lost, 1u) << before.size() << " datagrams on the old connection, " << after.size() << " on the new one, of "
                      << sent_a.size();
  ASSERT_LE(before.size() + lost + after.size(), sent_a.size());
  for (size_t i = 0; i < after.size(); ++i)
    ASSERT_EQ(after[i], as_text(sent_a[before.size() + lost + i])) << "new connection, frame " << i;
  std::printf("a write of a burst blocked: %zu datagrams arrived on the old connection, %zu on the new one, %zu lost\n",
              before.size(), after.size(), lost);
}

// A wss bridge that takes the connection and never answers the TLS hello: the TLS step's
// own 10-second limit ends the dial, and the log says that it was the TLS handshake that
// took too long, not that the dial's 15-second deadline passed.
TEST(tls_handshake_never_answered, DialEndsAtTheTlsLimitSayingSo)
{
  tcp_listener silent;
  running_bridge program = start_bridge({"-url", "wss://127.0.0.1:" + std::to_string(silent.port()) + "/brisalto"},
                                        "127.0.0.1", clean_env());
  udp_peer game;
  auto sent = clock_type::now();
  game.send(program.port, "hello");
  auto conn = silent.accept(arrive);
  ASSERT_TRUE(conn) << "no dial";

  auto message = next_log(*program.proc, dial_deadline + 5s);
  double took = seconds(clock_type::now() - sent);
  ASSERT_TRUE(message) << "no word of the dial";
  EXPECT_EQ(*message, request_failed + "Get \"https://127.0.0.1:" + std::to_string(silent.port()) +
                        "/brisalto\": net/http: TLS handshake timeout");
  std::printf("the dial gave up %.2f s after the datagram\n", took);
  EXPECT_GE(took, 9.5);
  EXPECT_LE(took, 13.0);
}

// A bridge that takes the connection and never answers the handshake.

class handshake_never_answered : public beside_healthy {};

TEST_F(handshake_never_answered, DialHoldsTheLoopAtMostFifteenSecondsThenAllIsServed)
{
  auto silent = std::make_unique<tcp_listener>(tcp_listener::options{.port = port});
  udp_peer a;
  auto sent = clock_type::now();
  a.send(program.port, "a: hello");
  auto conn = silent->accept(arrive);
  ASSERT_TRUE(conn) << "no dial";
  auto request = conn->read_until("\r\n\r\n", arrive);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->starts_with("GET /brisalto HTTP/1.1\r\n")) << *request;

  // The loop reads nothing while the dial is pending: the bystanders' datagrams wait.
  b.send(program.port, "b: during the dial");
  c.send(program.port, "c: during the dial");

  auto message = next_log(*program.proc, dial_deadline + 5s);
  double took = seconds(clock_type::now() - sent);
  ASSERT_TRUE(message) << "no word of the dial";
  EXPECT_EQ(*message, request_failed + "Get \"http://127.0.0.1:" + std::to_string(port) +
                        "/brisalto\": context deadline exceeded");
  std::printf("the dial gave up %.2f s after the datagram\n", took);
  EXPECT_GE(took, 14.0);
  EXPECT_LE(took, 17.0);

  ASSERT_NO_FATAL_FAILURE(expect_datagram(b, bytes_of("b: during the dial")));
  ASSERT_NO_FATAL_FAILURE(expect_datagram(c, bytes_of("c: during the dial")));
  double waited = seconds(clock_type::now() - sent);
  EXPECT_GE(waited, 14.0) << "the bystanders' datagrams were read while the dial was pending";

  // With a bridge that answers on the port, a is served too.
  conn.reset();
  silent.reset();
  standalone_bridge answering({.port = port});
  ASSERT_NO_FATAL_FAILURE(open_session(a, "a: again"));
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

// Bytes from the bridge that are no valid frame, once the handshake is done.

struct garbage_case {
  std::string name;
  std::string bytes;   // sent by the bridge after the session's first message
  std::string reason;  // of the close frame the program answers with, status 1002
};

class garbage_from_bridge : public beside_healthy, public testing::WithParamInterface<garbage_case> {};

TEST_P(garbage_from_bridge, SessionEndsWithStatus1002AndTheNextDatagramOpensAnother)
{
  const garbage_case& g = GetParam();
  tcp_listener rogue({.port = port});
  udp_peer a;
  std::optional<tcp_conn> first, second;
  ASSERT_NO_FATAL_FAILURE(open_rogue_session(rogue, a, "a: first", first));

  first->write(g.bytes);
  auto close = read_frame(*first, arrive);
  ASSERT_TRUE(close) << "no close frame";
  EXPECT_EQ(close->opcode, 8);
  EXPECT_TRUE(close->fin);
  EXPECT_TRUE(close->masked) << "a client masks every frame";
  EXPECT_EQ(close->payload, close_payload(1002, g.reason));
  // The bridge answers the close as RFC 6455 has it; the program then hangs up.
  first->write(std::string{'\x88', '\x02', '\x03', '\xea'});
  expect_hung_up_silently(*first);

  ASSERT_NO_FATAL_FAILURE(open_rogue_session(rogue, a, "a: second", second));
}

INSTANTIATE_TEST_SUITE_P(
  fault, garbage_from_bridge,
  testing::Values(garbage_case{"reserved_data_opcode", {'\x83', '\x00'}, "received unknown opcode opcode(3)"},
                  garbage_case{"reserved_control_opcode", {'\x8b', '\x00'}, "received unknown opcode opcode(11)"},
                  garbage_case{"rsv1_bit", {'\xc2', '\x01', 'x'},
                               "received header with unexpected rsv bits set: true:false:false"},
                  garbage_case{"rsv3_bit", {'\x92', '\x01', 'x'},
                               "received header with unexpected rsv bits set: false:false:true"},
                  // A 64-bit length's top bit must be 0 (RFC 6455, 5.2).
                  garbage_case{"length_top_bit", {'\x82', '\x7f', '\x80', 0, 0, 0, 0, 0, 0, 0},
                               "received negative payload length: -9223372036854775808"},
                  garbage_case{"length_all_ones", std::string("\x82\x7f") + std::string(8, '\xff'),
                               "received negative payload length: -1"}),
  [](const auto& info) { return info.param.name; });

// The bridge hangs up without a close frame: the program still says goodbye with 1000.

class bridge_hangs_up : public beside_healthy {};

TEST_F(bridge_hangs_up, WithoutACloseFrameAndIsStillAnsweredWith1000)
{
  tcp_listener rogue({.port = port});
  udp_peer a;
  std::optional<tcp_conn> first, second;
  ASSERT_NO_FATAL_FAILURE(open_rogue_session(rogue, a, "a: first", first));

  first->shutdown_send();
  auto close = read_frame(*first, arrive);
  ASSERT_TRUE(close) << "no close frame";
  EXPECT_EQ(close->opcode, 8);
  EXPECT_TRUE(close->masked);
  EXPECT_EQ(close->payload, close_payload(1000, ""));
  // Nothing can come from a bridge that hung up, so the program does not wait for it.
  expect_hung_up_silently(*first);

  ASSERT_NO_FATAL_FAILURE(open_rogue_session(rogue, a, "a: second", second));
}

// A bridge that answers the handshake and resets the connection at once, the reset in
// before the program reads the answer: the program is held (SIGSTOP) while both arrive,
// so that the order is certain. The first write then fails before a byte of it leaves and
// gives its datagram back. It is carried to one new session, whose write fails the same
// way, and then lost: each datagram dials at most twice, none dials once its client is
// silent, and the loop serves the bystanders in between.
class bridge_resets_after_answer : public beside_healthy {
protected:
  // Windows drops what a connection had not read yet when its reset comes in (and Wine,
  // under which the .exe is tested, may report the reset first): there the answer can be
  // lost with the connection, and the dial fails.
  static bool reset_before_answer_read(const std::string& line)
  {
    return line.starts_with(request_failed) && line.ends_with(": connection reset by peer");
  }

  void TearDown() override
  {
    stop_ = true;
    if (server_.joinable())
      server_.join();
    beside_healthy::TearDown();
  }

  // Answers the first `resets` dials on the bridge's port with 101 and a reset while the
  // program is held, and refuses the others with 403.
  void start_resetting(int resets = std::numeric_limits<int>::max())
  {
    rogue_.emplace(tcp_listener::options{.port = port});
    server_ = std::thread([this, resets, pid = program->pid()] {
      while (!stop_) {
        auto request = take_request(*rogue_, 50ms);
        if (!request)
          continue;
        if (++dials_ > resets) {
          request->conn.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          continue;
        }
        ::kill(pid, SIGSTOP);
        request->conn.write(handshake_answer(request->key));
        request->conn.reset();
        std::this_thread::sleep_for(20ms);  // loopback delivers both at once; a margin
        ::kill(pid, SIGCONT);
      }
    });
  }

  // Every log message within `window`, however many come.
  std::vector<std::string> logs_within(std::chrono::milliseconds window)
  {
    std::vector<std::string> out;
    auto end = clock_type::now() + window;
    for (auto now = clock_type::now(); now < end; now = clock_type::now()) {
      auto m = next_log(*program.proc, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (!m)
        break;
      out.push_back(std::move(*m));
    }
    return out;
  }

  int dials() const { return dials_; }

private:
  std::optional<tcp_listener> rogue_;  // on the port once the healthy bridge has left it
  std::atomic<bool> stop_{false};
  std::atomic<int> dials_{0};
  std::thread server_;
};

TEST_F(bridge_resets_after_answer, EachDatagramDialsAtMostTwiceAndTheOthersAreServed)
{
  start_resetting();
  udp_peer a;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("datagram " + std::to_string(k));
    int before = dials();
    a.send(program.port, "a: " + std::to_string(k));
    // A dial and its held answer take milliseconds: a second is dozens of dials' time.
    auto lines = logs_within(1s);
    int made = dials() - before;
    EXPECT_GE(made, 1) << "the datagram opened no session";
    EXPECT_LE(made, 2) << "one datagram set off a storm of dials";
    EXPECT_EQ(lines.size(), static_cast<size_t>(made)) << "one line per session opened";
    for (const auto& line : lines) {
      if (!windows_build_under_test() || !reset_before_answer_read(line)) {
        EXPECT_EQ(line, connected(a));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_bystanders_served("after a's datagram " + std::to_string(k)));
    EXPECT_FALSE(a.receive(0ms)) << "nothing came back through a reset connection";
  }
  int at_silence = dials();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(dials(), at_silence) << "dials went on after the client fell silent";
}

// Datagrams read in one batch go into one cork and are given back together. When the new
// session for them cannot be opened, the rest of them are lost with the first: each
// would otherwise hold the loop for a dial of its own.
TEST_F(bridge_resets_after_answer, ABatchGivenBackDialsOnceMoreInAll)
{
  if (windows_build_under_test())
    GTEST_SKIP() << "the Windows build reads one datagram per call: no batch shares a cork";
  start_resetting(1);
  udp_peer a;
  // Held, the program finds the five datagrams in its socket together when it goes on.
  ::kill(program->pid(), SIGSTOP);
  for (int k = 0; k < 5; ++k)
    a.send(program.port, "a: " + std::to_string(k));
  std::this_thread::sleep_for(20ms);
  ::kill(program->pid(), SIGCONT);

  auto lines = logs_within(1s);
  EXPECT_EQ(dials(), 2) << "the first session, then one for the datagrams given back";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], connected(a));
  EXPECT_TRUE(lines[1].starts_with(dial_failed)) << lines[1];
  ASSERT_NO_FATAL_FAILURE(expect_bystanders_served("after a's batch"));
}

}  // namespace
