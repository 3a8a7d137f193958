// A port past 65535, wherever a URL names one (the bridge URL, a redirect's Location, a
// proxy variable): the dial fails naming the port as written, and nothing is connected.
// Read as a 16-bit number it would wrap round (99999 to 34463), and the player's traffic
// would go to whatever listens there.

#include "support/bridge_program.hpp"
#include "support/handshake_e2e.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace handshake_e2e;
using ::PrintTo;

constexpr const char* too_large = "99999";
constexpr uint16_t wrapped = 99999 - 65536;

// "{port}" in a row's texts is the scripted server's port.
struct port_case {
  std::string name;
  std::string url;
  std::string proxy;     // HTTP_PROXY; empty: none
  std::string location;  // the scripted server redirects here; empty: it is not asked
  std::string message;
};

class port_past_65535 : public testing::TestWithParam<port_case> {};

TEST_P(port_past_65535, DialFailsAndNothingIsConnected)
{
  const port_case& c = GetParam();
  // Whatever might listen on the wrapped port: here, a listener that would see the dial.
  std::unique_ptr<tcp_listener> wrong;
  try {
    wrong = std::make_unique<tcp_listener>(tcp_listener::options{.port = wrapped});
  } catch (const std::system_error&) {
  }
  tcp_listener server;
  std::string port = std::to_string(server.port());
  auto fill = [&](const std::string& s) { return replace_all(replace_all(s, "{port}", port), "{large}", too_large); };
  child_process::env_changes env;
  if (!c.proxy.empty())
    env.emplace_back("HTTP_PROXY", fill(c.proxy));
  running_bridge program = start_bridge({"-url", fill(c.url)}, "127.0.0.1", clean_env(env));
  udp_peer game;

  game.send(program.port, "hello");
  if (!c.location.empty()) {
    auto req = take_request(server, arrive);
    ASSERT_TRUE(req) << "no request";
    req->conn.write("HTTP/1.1 302 Found\r\nLocation: " + fill(c.location) + "\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_EQ(next_log(*program.proc, arrive), fill(c.message));
  if (wrong) {
    EXPECT_FALSE(wrong->accept(100ms)) << "the dial reached port " << wrapped;
  }
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

INSTANTIATE_TEST_SUITE_P(
  e2e, port_past_65535,
  testing::Values(
    port_case{"in_the_url", "ws://127.0.0.1:{large}/brisalto", "", "",
              request_failed + R"(Get "http://127.0.0.1:{large}/brisalto": dial tcp: address {large}: invalid port)"},
    port_case{"one_past_the_last", "ws://127.0.0.1:65536/brisalto", "", "",
              request_failed + R"(Get "http://127.0.0.1:65536/brisalto": dial tcp: address 65536: invalid port)"},
    port_case{"in_a_redirect", "ws://127.0.0.1:{port}/start", "", "ws://127.0.0.1:{large}/brisalto",
              request_failed + R"(Get "http://127.0.0.1:{large}/brisalto": dial tcp: address {large}: invalid port)"},
    port_case{"in_the_proxy", "ws://bridge.test:{port}/brisalto", "http://127.0.0.1:{large}", "",
              request_failed + R"(Get "http://bridge.test:{port}/brisalto": proxyconnect tcp: dial tcp: )"
                               "address {large}: invalid port"}),
  [](const auto& info) { return info.param.name; });

}  // namespace
