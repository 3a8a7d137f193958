// Faults at the bridge's end, and at the proxy's, end to end: the built program against
// bridges that die, stall, hang in the handshake or send garbage, a proxy that dies, and
// a burst of datagrams while a dial holds the receive loop. In each, the program goes on
// serving every other session and carries everything it promises to carry.
//
// Every session dials the one URL, so bridges take turns on one port: a healthy bridge
// opens the bystanders' sessions and stops listening, keeping them; the faulty one then
// takes the port for the next dial. At the end the bystanders are still served by their
// first connections.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/proc_status.hpp"
#include "support/raw_ws_server.hpp"
#include "support/standalone_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ::PrintTo;

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
constexpr auto arrive = 2s;
// How long "nothing more came" is waited for.
constexpr auto silence = 300ms;
// The program's own limits: a write to the bridge, and a whole dial.
constexpr auto write_deadline = 5s;
constexpr auto dial_deadline = 15s;

// The burst: a thousand clients, a hundred datagrams each, while the first one's dial is
// held this long by the bridge.
constexpr size_t burst_clients = 1000;
constexpr int burst_rounds = 100;
constexpr auto burst_hold = 2s;
// The clients' sockets, the program's links and the bridge's ends of them, with room.
constexpr size_t fds_wanted = 4 * burst_clients + 256;

std::string url_at(uint16_t port, std::string_view path = "/brisalto")
{
  return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The log message of a dial to `port` that found nothing listening.
std::string refused_at(uint16_t port)
{
  std::string at = "127.0.0.1:" + std::to_string(port);
  return request_failed + "Get \"http://" + at + "/brisalto\": dial tcp " + at + ": connect: connection refused";
}

class beside_healthy : public testing::Test {
protected:
  // Raised before any process starts, so that the program and the bridges inherit it.
  size_t fd_limit = raise_fd_limit(fds_wanted);
  uint16_t port = free_tcp_port();
  standalone_bridge healthy{{.port = port, .accept = 2}};
  running_bridge program = start_bridge({"-url", url_at(port)}, "127.0.0.1", clean_env());
  udp_peer b, c;  // the bystanders

  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(open_session(b, "b: hello"));
    ASSERT_NO_FATAL_FAILURE(open_session(c, "c: hello"));
    ASSERT_TRUE(healthy.wait_event("stopped listening", arrive)) << healthy.events();
  }

  void TearDown() override
  {
    expect_bystanders_served("at the end");
    EXPECT_EQ(healthy.events(),
              "listening " + std::to_string(port) + "\nopen 0\nopen 1\nstopped listening\n")
      << "the bystanders' connections stay up, and are the only ones the healthy bridge saw";
    EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
  }

  // `game` has no session: `hello` opens one on `rogue`, which answers the handshake and
  // reads `hello` as the first binary frame; `conn` is that connection.
  void open_rogue_session(tcp_listener& rogue, udp_peer& game, std::string_view hello, std::optional<tcp_conn>& conn)
  {
    game.send(program.port, hello);
    auto accepted = rogue.accept(arrive);
    ASSERT_TRUE(accepted) << "no dial";
    conn.emplace(std::move(*accepted));
    ASSERT_TRUE(answer_handshake(*conn, arrive));
    EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
    auto message = read_frame(*conn, arrive);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->opcode, 2);
    EXPECT_EQ(message->payload, hello);
  }

  // After its close frame the program sends nothing more, hangs up, and logs nothing.
  void expect_hung_up_silently(tcp_conn& conn)
  {
    auto after = read_frame(conn, arrive);
    EXPECT_FALSE(after) << "frame with opcode " << after->opcode << " after the close";
    EXPECT_TRUE(conn.ended()) << "the connection is still up";
    EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{}) << "sessions end silently";
  }

  // `game` has no session: `hello` opens one, which says so, and comes back.
  void open_session(udp_peer& game, std::string_view hello)
  {
    game.send(program.port, hello);
    EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
    expect_datagram(game, bytes_of(hello));
  }

  void expect_datagram(udp_peer& game, const bytes& data, std::chrono::milliseconds wait = arrive)
  {
    auto d = game.receive(wait);
    ASSERT_TRUE(d) << "no datagram of " << data.size() << " bytes";
    EXPECT_EQ(d->from_port, program.port);
    EXPECT_EQ(d->data, data);
  }

  // Each bystander's datagrams come back, one by one. That they came on the bystanders'
  // first connections, the healthy bridge's events show.
  void expect_bystanders_served(const std::string& when)
  {
    for (udp_peer* p : {&b, &c}) {
      for (int k = 0; k < 3; ++k) {
        bytes data = bytes_of(when + " " + std::to_string(k));
        p->send(program.port, data);
        ASSERT_NO_FATAL_FAILURE(expect_datagram(*p, data)) << when;
      }
    }
  }
};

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

// A bridge that stops reading: the program's writes fill its window and block.

class bridge_stops_reading : public beside_healthy {};

TEST_F(bridge_stops_reading, WriteDeadlineDropsItsSessionAndTheQueuedDatagramsOfOthersArrive)
{
  tcp_listener stalled({.port = port, .receive_buffer = 4096});
  udp_peer a;
  a.send(program.port, "a: hello");
  auto conn = stalled.accept(arrive);
  ASSERT_TRUE(conn) << "no dial";
  ASSERT_TRUE(answer_handshake(*conn, arrive));
  EXPECT_EQ(next_log(*program.proc, arrive), connected(a));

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
                               "received header with unexpected rsv bits set: false:false:true"}),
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

// The proxy dies between two sessions, and comes back on its port.

// tinyproxy, Debian's package, on a port the test keeps, so that it can die and come back
// there. Its configuration and log live in a directory of their own.
class proxy_on_port {
public:
  proxy_on_port() : port_(free_tcp_port()) { start(); }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until it accepts connections. Throws std::runtime_error when it does not.
  void start()
  {
    std::string exe = TINYPROXY_EXE;
    if (exe.empty())
      throw std::runtime_error("tinyproxy is not installed (scripts/install-deps.sh installs it)");
    std::string log = (dir_.path() / "tinyproxy.log").string();
    auto conf = dir_.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                               "MaxClients 20\nDisableViaHeader Yes\nLogLevel Info\n"
                                               "LogFile \"" + log + "\"\n");
    dir_.write("tinyproxy.log", "");
    proc_ = std::make_unique<child_process>(std::vector<std::string>{exe, "-d", "-c", conf.string()});
    // Logged once it listens; a dial before then would be refused.
    auto deadline = clock_type::now() + 5s;
    while (clock_type::now() < deadline && !proc_->wait_exit(0ms)) {
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find("Accepting connections") != std::string::npos)
        return;
      std::this_thread::sleep_for(10ms);
    }
    proc_->kill_and_reap();
    throw std::runtime_error("tinyproxy did not start on port " + std::to_string(port_));
  }

  // SIGKILL and reap: its listening socket and every connection through it go at once.
  void kill() { proc_->kill_and_reap(); }

private:
  temp_dir dir_;
  uint16_t port_;
  std::unique_ptr<child_process> proc_;
};

TEST(proxy_dies, DialFailsAtTheProxyUntilItIsBackOnItsPort)
{
  // wss, as the real bridge is reached: through a CONNECT tunnel, which tinyproxy gives.
  // An absolute-form GET it would pass on without the Upgrade that makes it WebSocket.
  temp_dir trust;
  test_ca ca("Brisalto test CA");
  auto ca_file = trust.write("ca.pem", ca.cert_pem());
  auto id = ca.issue({{"127.1"}, {"127.0.0.1"}});
  beast_bridge bridge({.cert_pem = id.cert_pem, .key_pem = id.key_pem});
  proxy_on_port proxy;
  // "127.1" is proxied, unlike the loopback address itself, and the C library reads it as
  // 127.0.0.1 without asking a DNS server, so tinyproxy reaches the bridge by it.
  std::string url = "wss://127.1:" + std::to_string(bridge.port()) + "/x";
  running_bridge program =
    start_bridge({"-url", url}, "127.0.0.1",
                 clean_env({{"HTTPS_PROXY", proxy.url()},
                            {"SSL_CERT_FILE", ca_file.string()},
                            {"SSL_CERT_DIR", trust.path().string()}}));
  udp_peer game;

  game.send(program.port, "one");
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(bridge.at(0).target, "/x");
  auto echo = game.receive(arrive);
  ASSERT_TRUE(echo) << "no echo through the proxy";
  EXPECT_EQ(echo->data, bytes_of("one"));

  // The first session ends, then the proxy dies.
  bridge.close(0);
  ASSERT_TRUE(bridge.wait_end(0, arrive));
  std::this_thread::sleep_for(100ms);  // the program drops the session just after its answer
  proxy.kill();

  std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.port());
  std::string refused = request_failed + "Get \"https://127.1:" + std::to_string(bridge.port()) +
                        "/x\": proxyconnect tcp: dial tcp " + proxy_at + ": connect: connection refused";
  // Each datagram that finds no session tries once.
  for (int k = 0; k < 2; ++k) {
    game.send(program.port, "lost " + std::to_string(k));
    EXPECT_EQ(next_log(*program.proc, arrive), refused) << "attempt " << k;
  }

  proxy.start();
  game.send(program.port, "two");
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_TRUE(bridge.wait_messages(1, 1, arrive));
  EXPECT_EQ(bridge.at(1).messages.size(), 1u) << "datagrams of failed dials are not kept";
  EXPECT_EQ(bridge.at(1).messages[0].data, bytes_of("two"));
  echo = game.receive(arrive);
  ASSERT_TRUE(echo) << "no echo once the proxy is back";
  EXPECT_EQ(echo->data, bytes_of("two"));
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

// A burst from a thousand clients while the first one's dial is held.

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
