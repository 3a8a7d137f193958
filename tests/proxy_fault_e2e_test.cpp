// A proxy that dies between two sessions, end to end, and comes back on its port: the
// dials in between fail at the proxy, the next one after goes through.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/helpers.hpp"
#include "support/test_ca.hpp"
#include "support/tinyproxy.hpp"
#include "support/trust.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
constexpr auto arrive = 2s;
// How long "nothing more came" is waited for.
constexpr auto silence = 300ms;

TEST(proxy_dies, DialFailsAtTheProxyUntilItIsBackOnItsPort)
{
  // wss, as the real bridge is reached: through a CONNECT tunnel, which tinyproxy gives.
  // An absolute-form GET it would pass on without the Upgrade that makes it WebSocket.
  trust t;
  auto id = t.ca.issue({{"127.1"}, {"127.0.0.1"}});
  beast_bridge bridge({.cert_pem = id.cert_pem, .key_pem = id.key_pem});
  tinyproxy proxy;
  // "127.1" is proxied, unlike the loopback address itself, and the C library reads it as
  // 127.0.0.1 without asking a DNS server, so tinyproxy reaches the bridge by it.
  std::string url = "wss://127.1:" + std::to_string(bridge.port()) + "/x";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", t.env({{"HTTPS_PROXY", proxy.url()}}));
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

  proxy.restart();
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

}  // namespace
