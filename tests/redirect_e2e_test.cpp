// Redirects of the opening handshake end to end: a scripted server answers each dial in
// turn, the last answer pointing at Beast; and a server that redirects for ever, which
// only the dial's deadline ends.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/handshake_e2e.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/trust.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using namespace handshake_e2e;
using ::PrintTo;

// In a row's texts, "{plain}" is Beast's port, "{tls}" the TLS bridge's.

struct redirect_case {
  std::string name;
  std::vector<std::string> answers;  // status line and Location, one per request
  std::vector<std::string> request_lines;  // what the scripted server should be asked
  std::string target;  // what the bridge should be asked
  bool to_tls = false;
  std::string body{};  // of every redirect answer
};

class redirect : public testing::TestWithParam<redirect_case> {};

TEST_P(redirect, HandshakeCompletesWhereTheLastLocationPoints)
{
  const redirect_case& c = GetParam();
  trust t;
  plain_and_tls_bridges bridges(t.ca);
  beast_bridge& bridge = bridges.pick(c.to_tls);
  tcp_listener server;
  std::string port = std::to_string(server.port());
  auto fill = [&](std::string s) {
    s = replace_all(s, "{plain}", std::to_string(bridges.plain.port()));
    s = replace_all(s, "{tls}", std::to_string(bridges.secure.port()));
    return replace_all(s, "{port}", port);
  };
  running_bridge program = start_bridge({"-url", "ws://127.0.0.1:" + port + "/start"}, "127.0.0.1", t.env());
  udp_peer game;

  game.send(program.port, "redirected");
  std::string key;
  for (size_t i = 0; i < c.answers.size(); ++i) {
    auto req = take_request(server, arrive);
    ASSERT_TRUE(req) << "no request " << i;
    EXPECT_TRUE(req->head.starts_with(fill(c.request_lines[i]) + "\r\n")) << req->head;
    EXPECT_EQ(field_values(fields_of(req->head), "Host"), std::vector<std::string>{"127.0.0.1:" + port});
    if (i > 0) {
      EXPECT_EQ(req->key, key) << "the redirected request is the same request";
    }
    key = req->key;
    req->conn.write(fill(c.answers[i]) + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                    c.body);
  }

  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(bridge.at(0).target, fill(c.target));
  auto echo = game.receive(arrive);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, bytes_of("redirected"));
  if (c.to_tls) {
    auto hellos = bridges.secure.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, "localhost");
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, redirect,
  testing::Values(
    redirect_case{"status_301", {"HTTP/1.1 301 Moved Permanently\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_302", {"HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_303", {"HTTP/1.1 303 See Other\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_307", {"HTTP/1.1 307 Temporary Redirect\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_308", {"HTTP/1.1 308 Permanent Redirect\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"http_location", {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{plain}/brisalto?x=1"},
                  {"GET /start HTTP/1.1"}, "/brisalto?x=1"},
    redirect_case{"relative_then_absolute",
                  {"HTTP/1.1 302 Found\r\nLocation: /other",
                   "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1", "GET /other HTTP/1.1"}, "/brisalto"},
    redirect_case{"to_tls", {"HTTP/1.1 302 Found\r\nLocation: wss://localhost:{tls}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto", true},
    redirect_case{"with_a_large_page", {"HTTP/1.1 301 Moved Permanently\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto", false, big_page}),
  [](const auto& info) { return info.param.name; });

// A server that redirects every request to itself, a little slowly, on a thread of its
// own until the test ends; the pace keeps the program from using up loopback ports
// before its deadline.
class redirect_loop_server {
public:
  redirect_loop_server()
    : thread_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto conn = listener_.accept(50ms);
          if (!conn || !conn->read_until("\r\n\r\n", 1s))
            continue;
          std::this_thread::sleep_for(10ms);
          conn->write("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
          ++requests_;
        }
      })
  {
  }

  uint16_t port() const { return listener_.port(); }
  int requests() const { return requests_; }

private:
  tcp_listener listener_;
  std::atomic<int> requests_{0};
  std::jthread thread_;  // last: it stops and joins before the listener goes
};

TEST(redirect_loop, EndsAtTheDialDeadline)
{
  redirect_loop_server server;
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/loop";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", clean_env());
  udp_peer game;

  auto sent = clock_type::now();
  game.send(program.port, "round and round");
  auto message = next_log(*program.proc, 25s);
  auto took = clock_type::now() - sent;

  ASSERT_TRUE(message);
  EXPECT_EQ(*message, request_failed + "Get \"http://127.0.0.1:" + std::to_string(server.port()) +
                        "/loop\": context deadline exceeded");
  EXPECT_GE(took, 14s);
  EXPECT_LE(took, 18s);
  EXPECT_GT(server.requests(), 10) << "the redirects were followed";
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

}  // namespace
