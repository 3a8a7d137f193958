// The opening handshake end to end over TLS: the certificate checked against the name
// or address dialled, SNI for names only, no ALPN. The built program runs against Beast
// on loopback, with a certificate authority of the test's own (support/trust.hpp).

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/handshake_e2e.hpp"
#include "support/helpers.hpp"
#include "support/raw_ws_server.hpp"
#include "support/scripted_proxy.hpp"
#include "support/test_ca.hpp"
#include "support/trust.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace handshake_e2e;
using ::PrintTo;

struct tls_case {
  std::string name;
  std::string address;  // the bridge's
  std::string url;      // "{port}" is the bridge's
  std::optional<std::string> server_name;  // the SNI the bridge should see
};

class tls_dial : public testing::TestWithParam<tls_case> {};

TEST_P(tls_dial, VerifiedSessionWithSniForNamesOnlyAndNoAlpn)
{
  const tls_case& c = GetParam();
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names), c.address);
  std::string url = replace_all(c.url, "{port}", std::to_string(bridge.port()));
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", t.env());
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "over tls"));
  auto hellos = bridge.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(hellos[0].completed) << hellos[0].failure;
  EXPECT_EQ(hellos[0].server_name, c.server_name);
  EXPECT_EQ(hellos[0].alpn, std::nullopt) << "the program offers no application protocol";

  auto conn = bridge.at(0);
  EXPECT_EQ(conn.target, "/brisalto");
  std::string authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find('/'));
  EXPECT_EQ(field_values(conn.fields, "Host"), std::vector<std::string>{authority});
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
  e2e, tls_dial,
  testing::Values(tls_case{"host_name", "127.0.0.1", "wss://localhost:{port}/brisalto", "localhost"},
                  tls_case{"scheme_in_capitals", "127.0.0.1", "WSS://localhost:{port}/brisalto", "localhost"},
                  tls_case{"ipv4_address", "127.0.0.1", "wss://127.0.0.1:{port}/brisalto", std::nullopt},
                  tls_case{"ipv6_address", "::1", "wss://[::1]:{port}/brisalto", std::nullopt}),
  [](const auto& info) { return info.param.name; });

struct bad_certificate_case {
  std::string name;
  std::string url;  // "{port}" is the bridge's
  test_ca::leaf leaf;
  bool trusted_authority = true;
};

class bad_certificate : public testing::TestWithParam<bad_certificate_case> {};

TEST_P(bad_certificate, DialFailsInTheTlsHandshakeAndTheProgramGoesOn)
{
  const bad_certificate_case& c = GetParam();
  trust t;
  test_ca stranger("Some other CA");
  beast_bridge bridge = tls_bridge((c.trusted_authority ? t.ca : stranger).issue(c.leaf));
  std::string url = replace_all(c.url, "{port}", std::to_string(bridge.port()));
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", t.env());
  udp_peer game;

  std::string shown = "https" + url.substr(url.find("://"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    game.send(program.port, "attempt");
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message) << "attempt " << attempt;
    EXPECT_TRUE(message->starts_with(request_failed + "Get \"" + shown + "\": tls: failed to verify certificate: "))
      << *message;
  }
  ASSERT_TRUE(bridge.wait_hellos(2, arrive));
  for (const auto& h : bridge.hellos())
    EXPECT_FALSE(h.completed) << "the program went on with a certificate it should refuse";
  EXPECT_EQ(bridge.connections(), 0u);
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

INSTANTIATE_TEST_SUITE_P(
  e2e, bad_certificate,
  testing::Values(
    bad_certificate_case{"other_name", "wss://localhost:{port}/brisalto", {{"other.test"}, {}}},
    bad_certificate_case{"untrusted_authority", "wss://localhost:{port}/brisalto", bridge_names, false},
    bad_certificate_case{"expired", "wss://localhost:{port}/brisalto", {{"localhost"}, {"127.0.0.1"}, true}},
    bad_certificate_case{"address_not_listed", "wss://127.0.0.1:{port}/brisalto", {{"localhost"}, {}}},
    // An address matches only an IP entry, never a DNS entry that reads the same.
    bad_certificate_case{"address_as_dns_name", "wss://127.0.0.1:{port}/brisalto", {{"127.0.0.1"}, {}}}),
  [](const auto& info) { return info.param.name; });

// "wss://./" names an empty host once its trailing dot is gone: no name to check the
// certificate against, which must not mean that any trusted certificate will do. The
// proxy carries the tunnel to a bridge whose certificate the program trusts.
TEST(empty_host_name, IsRefusedInsteadOfPassingAnyTrustedCertificate)
{
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  scripted_proxy proxy(bridge.port());
  std::string url = "wss://.:" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", t.env({{"HTTPS_PROXY", proxy.url()}}));
  udp_peer game;

  game.send(program.port, "anyone");
  EXPECT_EQ(next_log(*program.proc, arrive),
            request_failed + "Get \"https://.:" + std::to_string(bridge.port()) +
              "/brisalto\": tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  EXPECT_EQ(bridge.connections(), 0u);
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

}  // namespace
