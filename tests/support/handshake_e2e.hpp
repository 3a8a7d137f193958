#pragma once

// What the opening handshake's end-to-end files share (handshake_e2e, tls_e2e,
// redirect_e2e and proxy_e2e tests): their bounds, the TLS bridge and the names it is
// reached by, an error page's size, and a session opened through Beast's echo.
//
// Names that must not look like loopback to the program's proxy rules, yet must never
// reach a DNS server: "bridge.test" only ever goes to a scripted proxy, which connects to
// 127.0.0.1 whatever the request names; "127.1" is a host name to the URL parser, and
// the C library reads it as 127.0.0.1 without asking anyone, so tinyproxy and the
// program itself can reach it.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/helpers.hpp"
#include "support/test_ca.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace handshake_e2e {

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
inline constexpr auto arrive = std::chrono::seconds(3);
// How long "nothing more came" is waited for.
inline constexpr auto silence = std::chrono::milliseconds(300);

// A page the size of the error pages real servers and proxies send (squid's 407 is about
// 3.5 kB): far more than the 1,024 bytes of body a refusal is read for.
inline const std::string big_page(3500, 'x');

// Every name and address the TLS cases reach the bridge by.
inline const test_ca::leaf bridge_names{{"localhost", "bridge.test", "127.1"}, {"127.0.0.1", "::1"}};

inline beast_bridge tls_bridge(const test_ca::issued& id, std::string address = "127.0.0.1")
{
  return beast_bridge({.address = std::move(address), .cert_pem = id.cert_pem, .key_pem = id.key_pem});
}

// A plain bridge and a TLS one that `ca` vouches for, for the cases that take either.
struct plain_and_tls_bridges {
  explicit plain_and_tls_bridges(const test_ca& ca) : secure(tls_bridge(ca.issue(bridge_names))) {}
  beast_bridge& pick(bool tls) { return tls ? secure : plain; }

  beast_bridge plain;
  beast_bridge secure;
};

// A game client's first datagram opens the session and comes back from Beast's echo.
inline void expect_session(running_bridge& program, beast_bridge& bridge, udp_peer& game, std::string_view hello)
{
  game.send(program.port, hello);
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive)) << "no message at the bridge";
  auto c = bridge.at(0);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_TRUE(c.messages[0].binary);
  EXPECT_EQ(c.messages[0].data, bytes_of(hello));
  auto echo = game.receive(arrive);
  ASSERT_TRUE(echo) << "no echo";
  EXPECT_EQ(echo->data, bytes_of(hello));
}

}  // namespace handshake_e2e
