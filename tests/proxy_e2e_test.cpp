// Proxies end to end: wss through a CONNECT tunnel and ws asking for the whole URL, with
// and without credentials, through a scripted proxy and through tinyproxy, in the clear
// and over TLS; SOCKS5 proxies, with and without a login; proxies that refuse or are
// down, and schemes the program does not speak; and the dials that skip the proxy
// (loopback, NO_PROXY).

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/handshake_e2e.hpp"
#include "support/helpers.hpp"
#include "support/raw_ws_server.hpp"
#include "support/scripted_proxy.hpp"
#include "support/socks5_proxy.hpp"
#include "support/tls_front.hpp"
#include "support/tinyproxy.hpp"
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

struct credentials_case {
  std::string name;
  std::string userinfo;       // in the proxy URL
  std::string authorization;  // the Proxy-Authorization value expected; empty: none
};

class through_proxy : public testing::TestWithParam<credentials_case> {};

TEST_P(through_proxy, WssGoesThroughAConnectTunnel)
{
  const credentials_case& c = GetParam();
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  scripted_proxy proxy(bridge.port());
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "wss://" + authority + "/brisalto"}, "127.0.0.1",
                                        t.env({{"HTTPS_PROXY", proxy.url(c.userinfo)}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "tunnelled"));
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << heads[0];
  auto fields = fields_of(heads[0]);
  EXPECT_EQ(field_values(fields, "Host"), std::vector<std::string>{authority});
  EXPECT_EQ(field_values(fields, "Proxy-Authorization"),
            c.authorization.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.authorization});

  auto hellos = bridge.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].server_name, "bridge.test");
  auto conn = bridge.at(0);
  EXPECT_EQ(field_values(conn.fields, "Host"), std::vector<std::string>{authority});
  EXPECT_EQ(field_values(conn.fields, "Proxy-Authorization"), std::vector<std::string>{})
    << "the proxy's credentials are for the proxy alone";
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

TEST_P(through_proxy, WsAsksTheProxyForTheWholeUrl)
{
  const credentials_case& c = GetParam();
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "ws://" + authority + "/x"}, "127.0.0.1",
                                        clean_env({{"HTTP_PROXY", proxy.url(c.userinfo)}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "forwarded"));
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET http://" + authority + "/x HTTP/1.1\r\nHost: " + authority + "\r\n"))
    << heads[0];
  auto fields = fields_of(heads[0]);
  EXPECT_EQ(field_values(fields, "Proxy-Authorization"),
            c.authorization.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.authorization});
  EXPECT_EQ(field_values(fields, "Upgrade"), std::vector<std::string>{"websocket"});
  EXPECT_EQ(bridge.at(0).target, "/x");
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(e2e, through_proxy,
                         testing::Values(credentials_case{"none", "", ""},
                                         credentials_case{"user_and_password", "user:pw", "Basic dXNlcjpwdw=="},
                                         // Sent as the proxy has it: decoded.
                                         credentials_case{"escaped_password", "user:p%40ss", "Basic dXNlcjpwQHNz"},
                                         credentials_case{"user_alone", "user", "Basic dXNlcjo="}),
                         [](const auto& info) { return info.param.name; });

// A proxy that opens the tunnel with the status code alone, no reason and no blank before
// it, as RFC 9112 lets a client read it.
TEST(through_proxy_terse, TunnelOpenedWithoutAReasonCarriesTheSession)
{
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  scripted_proxy proxy(bridge.port());
  proxy.tunnel_status_line("HTTP/1.1 200");
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program =
    start_bridge({"-url", "wss://" + authority + "/brisalto"}, "127.0.0.1", t.env({{"HTTPS_PROXY", proxy.url()}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "tunnelled tersely"));
  EXPECT_EQ(proxy.heads().size(), 1u);
}

// Through tinyproxy, a proxy nobody scripted, which demands credentials when it has some.

struct tinyproxy_case {
  std::string name;
  std::string user, password;  // what tinyproxy demands; empty: nothing
  std::string userinfo;        // in the proxy URL
  bool works = true;
};

class through_tinyproxy : public testing::TestWithParam<tinyproxy_case> {};

TEST_P(through_tinyproxy, WssTunnelsOrFailsWithoutLeakingCredentials)
{
  const tinyproxy_case& c = GetParam();
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  tinyproxy proxy({c.user, c.password});
  std::string authority = "127.1:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "wss://" + authority + "/brisalto"}, "127.0.0.1",
                                        t.env({{"HTTPS_PROXY", proxy.url(c.userinfo)}}));
  udp_peer game;

  std::vector<std::string> logs;  // the failure's, and any after it
  if (c.works) {
    ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "through tinyproxy"));
    auto hellos = bridge.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, "127.1");
  } else {
    game.send(program.port, "refused");
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message);
    logs.push_back(*message);
    std::string prefix = request_failed + "Get \"https://" + authority + "/brisalto\": ";
    EXPECT_TRUE(message->starts_with(prefix) && message->size() > prefix.size()) << *message;
    EXPECT_EQ(bridge.hellos().size(), 0u);
  }
  ASSERT_TRUE(proxy.wait_requests(1, arrive));
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});

  auto rest = logs_until_quiet(*program.proc, silence);
  EXPECT_EQ(rest, std::vector<std::string>{});
  logs.insert(logs.end(), rest.begin(), rest.end());
  if (size_t colon = c.userinfo.find(':'); colon != std::string::npos) {
    for (const auto& line : logs)
      EXPECT_EQ(line.find(c.userinfo.substr(colon + 1)), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, through_tinyproxy,
  testing::Values(tinyproxy_case{"open", "", "", "", true},
                  tinyproxy_case{"credentials", "user", "s3cr3t", "user:s3cr3t", true},
                  tinyproxy_case{"wrong_password", "user", "s3cr3t", "user:wr0ng-s3cr3t", false},
                  tinyproxy_case{"no_credentials", "user", "s3cr3t", "", false}),
  [](const auto& info) { return info.param.name; });

// An HTTP proxy reached over TLS (https://): its certificate is checked as the bridge's
// is, and the CONNECT or the whole-URL request goes inside that TLS; for wss, TLS to the
// bridge then runs inside TLS to the proxy.

const test_ca::leaf proxy_names{{"proxy.test"}, {"127.0.0.1"}};

class through_tls_proxy : public testing::TestWithParam<std::string> {};

TEST_P(through_tls_proxy, CarriesTheSessionInsideTls)
{
  const std::string& scheme = GetParam();
  trust t;
  plain_and_tls_bridges bridges(t.ca);
  beast_bridge& bridge = bridges.pick(scheme == "wss");
  scripted_proxy proxy(bridge.port());
  auto proxy_id = t.ca.issue(proxy_names);
  tls_front front(proxy.port(), proxy_id.cert_pem, proxy_id.key_pem);
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program =
    start_bridge({"-url", scheme + "://" + authority + "/brisalto"}, "127.0.0.1",
                 t.env({{scheme == "wss" ? "HTTPS_PROXY" : "HTTP_PROXY", front.url("user:pw")}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "through TLS"));
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  std::string request_line = scheme == "wss" ? "CONNECT " + authority + " HTTP/1.1\r\n"
                                             : "GET http://" + authority + "/brisalto HTTP/1.1\r\n";
  EXPECT_TRUE(heads[0].starts_with(request_line)) << heads[0];
  EXPECT_EQ(field_values(fields_of(heads[0]), "Proxy-Authorization"), std::vector<std::string>{"Basic dXNlcjpwdw=="});
  if (scheme == "wss") {
    auto hellos = bridge.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, "bridge.test");
  }

  // Datagrams of many TLS records each, both ways, whole and in order.
  for (size_t size : {1u, 16383u, 16385u, 65000u}) {
    std::string datagram(size, static_cast<char>('a' + size % 26));
    game.send(program.port, datagram);
    auto echo = game.receive(arrive);
    ASSERT_TRUE(echo) << size;
    EXPECT_EQ(echo->data, bytes_of(datagram)) << size;
  }
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(e2e, through_tls_proxy, testing::Values("ws", "wss"),
                         [](const auto& info) { return info.param; });

// A TLS proxy whose certificate does not hold is not talked to at all.
struct tls_proxy_refusal_case {
  std::string name;
  bool trusted;  // issued by the authority the program trusts
  test_ca::leaf names;
};

class tls_proxy_untrusted : public testing::TestWithParam<tls_proxy_refusal_case> {};

TEST_P(tls_proxy_untrusted, DialFailsBeforeAnyRequest)
{
  const tls_proxy_refusal_case& c = GetParam();
  trust t;
  test_ca stranger("Stranger CA");
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  scripted_proxy proxy(bridge.port());
  auto proxy_id = (c.trusted ? t.ca : stranger).issue(c.names);
  tls_front front(proxy.port(), proxy_id.cert_pem, proxy_id.key_pem);
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "wss://" + authority + "/brisalto"}, "127.0.0.1",
                                        t.env({{"HTTPS_PROXY", front.url("user:s3cr3t")}}));
  udp_peer game;

  game.send(program.port, "refused");
  auto message = next_log(*program.proc, arrive);
  ASSERT_TRUE(message);
  std::string prefix =
    request_failed + "Get \"https://" + authority + "/brisalto\": proxyconnect tcp: tls: failed to verify certificate: ";
  EXPECT_TRUE(message->starts_with(prefix) && message->size() > prefix.size()) << *message;
  EXPECT_EQ(message->find("s3cr3t"), std::string::npos) << *message;
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});
  EXPECT_EQ(bridge.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(e2e, tls_proxy_untrusted,
                         testing::Values(tls_proxy_refusal_case{"unknown_authority", false, proxy_names},
                                         tls_proxy_refusal_case{"other_name", true, {{"proxy.test"}, {}}}),
                         [](const auto& info) { return info.param.name; });

// SOCKS5: the bridge's name for the proxy to resolve (socks5h://), or an address
// (socks5:// with an address in the URL), with a login when the URL has one.

struct socks_case {
  std::string name;
  std::string proxy_scheme;  // socks5 or socks5h
  std::string scheme;        // of the bridge URL
  std::string host;          // in the bridge URL
  std::string userinfo;      // in the proxy URL
  socks5_proxy::options options;
  uint8_t address_type;      // what the proxy is asked for
  std::string asked;
};

class through_socks : public testing::TestWithParam<socks_case> {};

TEST_P(through_socks, CarriesTheSession)
{
  const socks_case& c = GetParam();
  trust t;
  plain_and_tls_bridges bridges(t.ca);
  beast_bridge& bridge = bridges.pick(c.scheme == "wss");
  socks5_proxy proxy(bridge.port(), c.options);
  std::string port = std::to_string(bridge.port());
  running_bridge program =
    start_bridge({"-url", c.scheme + "://" + c.host + ":" + port + "/brisalto"}, "127.0.0.1",
                 t.env({{c.scheme == "wss" ? "HTTPS_PROXY" : "HTTP_PROXY", proxy.url(c.proxy_scheme, c.userinfo)}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "through SOCKS"));
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].address_type, c.address_type);
  EXPECT_EQ(requests[0].host, c.asked);
  EXPECT_EQ(requests[0].port, bridge.port());
  EXPECT_EQ(requests[0].user, c.options.user);
  EXPECT_EQ(requests[0].password, c.options.password);
  auto conn = bridge.at(0);
  EXPECT_EQ(conn.target, "/brisalto") << "a SOCKS tunnel carries the request as the bridge reads it";
  EXPECT_EQ(field_values(conn.fields, "Proxy-Authorization"), std::vector<std::string>{});
  if (c.scheme == "wss") {
    auto hellos = bridge.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, c.host == "bridge.test" ? "bridge.test" : "");
  }
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
  e2e, through_socks,
  testing::Values(socks_case{"name_ws", "socks5h", "ws", "bridge.test", "", {}, 3, "bridge.test"},
                  socks_case{"name_wss", "socks5h", "wss", "bridge.test", "", {}, 3, "bridge.test"},
                  socks_case{"ipv4_address", "socks5", "ws", "192.0.2.7", "", {}, 1, "192.0.2.7"},
                  socks_case{"ipv6_address", "socks5", "ws", "[2001:db8::7]", "", {}, 4, "2001:db8::7"},
                  socks_case{"login", "socks5h", "wss", "bridge.test", "user:s3cr%40t", {"user", "s3cr@t"}, 3,
                             "bridge.test"}),
  [](const auto& info) { return info.param.name; });

// A SOCKS5 proxy that turns the program away: the dial fails with the reason, names the
// proxy and the bridge but never the password, and the next datagram tries again.

struct socks_refusal_case {
  std::string name;
  std::string userinfo;  // in the proxy URL
  socks5_proxy::options options;
  std::string reason;
};

class socks_refuses : public testing::TestWithParam<socks_refusal_case> {};

TEST_P(socks_refuses, DialFailsWithTheReason)
{
  const socks_refusal_case& c = GetParam();
  beast_bridge bridge;
  socks5_proxy proxy(bridge.port(), c.options);
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "ws://" + authority + "/brisalto"}, "127.0.0.1",
                                        clean_env({{"HTTP_PROXY", proxy.url("socks5h", c.userinfo)}}));
  udp_peer game;

  for (int attempt = 1; attempt <= 2; ++attempt) {
    game.send(program.port, "refused");
    EXPECT_EQ(next_log(*program.proc, arrive),
              request_failed + "Get \"http://" + authority + "/brisalto\": socks connect tcp 127.0.0.1:" +
                std::to_string(proxy.port()) + "->" + authority + ": " + c.reason);
  }
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(bridge.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
  e2e, socks_refuses,
  testing::Values(
    socks_refusal_case{"login_demanded", "", {"user", "s3cr3t"}, "no acceptable authentication methods"},
    socks_refusal_case{"wrong_password", "user:wr0ng-s3cr3t", {"user", "s3cr3t"},
                       "username/password authentication failed"},
    socks_refusal_case{"connection_refused", "", {"", "", 5}, "unknown error connection refused"},
    socks_refusal_case{"not_allowed", "", {"", "", 2}, "unknown error connection not allowed by ruleset"},
    socks_refusal_case{"unknown_code", "", {"", "", 42}, "unknown error unknown code: 42"}),
  [](const auto& info) { return info.param.name; });

TEST(socks_down, DialFailsAtTheProxy)
{
  uint16_t nobody = free_tcp_port();
  std::string url = "wss://bridge.test:9/brisalto";
  running_bridge program = start_bridge(
    {"-url", url}, "127.0.0.1", clean_env({{"HTTPS_PROXY", "socks5h://user:s3cr3t@127.0.0.1:" + std::to_string(nobody)}}));
  udp_peer game;

  game.send(program.port, "nobody there");
  std::string proxy = "127.0.0.1:" + std::to_string(nobody);
  EXPECT_EQ(next_log(*program.proc, arrive), request_failed + "Get \"https://bridge.test:9/brisalto\": socks connect tcp " +
                                                proxy + "->bridge.test:9: dial tcp " + proxy +
                                                ": connect: connection refused");
}

// A proxy scheme the program does not speak fails the dial and names it: it is neither
// taken for an HTTP proxy nor passed over for a direct connection.
TEST(proxy_scheme_unknown, DialFailsAndNamesTheScheme)
{
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  std::string authority = "127.1:" + std::to_string(bridge.port());
  running_bridge program =
    start_bridge({"-url", "ws://" + authority + "/x"}, "127.0.0.1",
                 clean_env({{"HTTP_PROXY", "socks4://user:s3cr3t@127.0.0.1:" + std::to_string(proxy.port())}}));
  udp_peer game;

  game.send(program.port, "which way");
  EXPECT_EQ(next_log(*program.proc, arrive),
            request_failed + "Get \"http://" + authority + "/x\": proxyconnect tcp: unsupported proxy scheme \"socks4\"");
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});
  EXPECT_EQ(bridge.connections(), 0u);
}

// A proxy that refuses: the dial fails, says so without the proxy's password, and the
// next datagram dials again.

struct proxy_refusal_case {
  std::string name;
  std::string scheme;  // of the bridge URL: "wss" tunnels, "ws" asks for the URL
  unsigned status;
  std::string message;  // the start of the log message; "{authority}" is the bridge's
  bool whole = false;   // the message is the whole log message
  size_t page = 0;      // the refusal's page size; 0: a short one
};

class proxy_refuses : public testing::TestWithParam<proxy_refusal_case> {};

TEST_P(proxy_refuses, DialFailsAndTheNextDatagramTriesAgain)
{
  const proxy_refusal_case& c = GetParam();
  trust t;
  plain_and_tls_bridges bridges(t.ca);
  beast_bridge& bridge = bridges.pick(c.scheme == "wss");
  scripted_proxy proxy(bridge.port());
  proxy.refuse(c.status, 1, c.page);
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  std::string proxy_url = proxy.url("user:s3cr3t");
  running_bridge program =
    start_bridge({"-url", c.scheme + "://" + authority + "/brisalto"}, "127.0.0.1",
                 t.env({{"HTTPS_PROXY", proxy_url}, {"HTTP_PROXY", proxy_url}}));
  udp_peer game;

  game.send(program.port, "refused");
  auto message = next_log(*program.proc, arrive);
  ASSERT_TRUE(message);
  std::string expected = replace_all(c.message, "{authority}", authority);
  if (c.whole)
    EXPECT_EQ(*message, expected);
  else
    EXPECT_TRUE(message->starts_with(expected) && message->size() > expected.size()) << *message;
  EXPECT_EQ(message->find("s3cr3t"), std::string::npos) << *message;
  EXPECT_EQ(message->find("dXNlcjpzM2NyM3Q="), std::string::npos) << *message;
  EXPECT_EQ(bridge.connections(), 0u);

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "accepted"));
  EXPECT_EQ(proxy.heads().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
  e2e, proxy_refuses,
  testing::Values(
    proxy_refusal_case{"connect_403", "wss", 403,
                       request_failed + R"(Get "https://{authority}/brisalto": )"},
    proxy_refusal_case{"connect_407", "wss", 407,
                       request_failed + R"(Get "https://{authority}/brisalto": )"},
    proxy_refusal_case{"connect_502", "wss", 502,
                       request_failed + R"(Get "https://{authority}/brisalto": )"},
    proxy_refusal_case{"get_403", "ws", 403, dial_failed + "expected handshake response status code 101 but got 403",
                       true},
    proxy_refusal_case{"connect_407_with_a_large_page", "wss", 407,
                       request_failed + R"(Get "https://{authority}/brisalto": proxyconnect tcp: )"
                                        "proxy refused the tunnel with status 407",
                       true, big_page.size()},
    proxy_refusal_case{"get_407_with_a_large_page", "ws", 407,
                       dial_failed + "expected handshake response status code 101 but got 407", true, big_page.size()}),
  [](const auto& info) { return info.param.name; });

TEST(proxy_down, DialFailsAtTheProxyWithoutItsPassword)
{
  uint16_t nobody = free_tcp_port();
  std::string url = "wss://bridge.test:9/brisalto";
  running_bridge program =
    start_bridge({"-url", url}, "127.0.0.1",
                 clean_env({{"HTTPS_PROXY", "http://user:s3cr3t@127.0.0.1:" + std::to_string(nobody)}}));
  udp_peer game;

  game.send(program.port, "nobody there");
  auto message = next_log(*program.proc, arrive);
  ASSERT_TRUE(message);
  std::string prefix = request_failed + R"(Get "https://bridge.test:9/brisalto": proxyconnect tcp: )";
  EXPECT_TRUE(message->starts_with(prefix) && message->size() > prefix.size()) << *message;
  EXPECT_EQ(message->find("s3cr3t"), std::string::npos) << *message;
}

// Which dials skip the proxy. Loopback never goes through one; "127.1" does unless
// NO_PROXY names it, and when it does, the program reaches the bridge itself.

struct direct_case {
  std::string name;
  std::string address;  // the bridge's
  std::string host;     // in the URL
};

class loopback_direct : public testing::TestWithParam<direct_case> {};

TEST_P(loopback_direct, ProxyIsNotAsked)
{
  const direct_case& c = GetParam();
  beast_bridge bridge({.address = c.address});
  scripted_proxy proxy(bridge.port());
  std::string url = "ws://" + c.host + ":" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1",
                                        clean_env({{"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "direct"));
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(e2e, loopback_direct,
                         testing::Values(direct_case{"localhost", "127.0.0.1", "localhost"},
                                         direct_case{"ipv4", "127.0.0.1", "127.0.0.1"},
                                         direct_case{"ipv4_elsewhere_in_8", "127.0.0.2", "127.0.0.2"},
                                         direct_case{"ipv6", "::1", "[::1]"}),
                         [](const auto& info) { return info.param.name; });

// The IPv4 loopback written as an IPv4-mapped IPv6 address is loopback all the same.
TEST(loopback_direct_mapped, ProxyIsNotAsked)
{
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  std::string url = "ws://[::ffff:127.0.0.1]:" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program =
    start_bridge({"-url", url}, "127.0.0.1", clean_env({{"HTTP_PROXY", proxy.url()}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "direct"));
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});
}

struct no_proxy_case {
  std::string name;
  child_process::env_changes env;  // "{port}" in a value is the bridge's
  bool direct;
};

class no_proxy : public testing::TestWithParam<no_proxy_case> {};

TEST_P(no_proxy, DecidesWhetherTheProxyIsAsked)
{
  const no_proxy_case& c = GetParam();
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  std::string authority = "127.1:" + std::to_string(bridge.port());
  child_process::env_changes env{{"HTTP_PROXY", proxy.url()}};
  for (const auto& [name, value] : c.env)
    env.emplace_back(name, replace_all(*value, "{port}", std::to_string(bridge.port())));
  running_bridge program = start_bridge({"-url", "ws://" + authority + "/x"}, "127.0.0.1", clean_env(env));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "which way"));
  auto heads = proxy.heads();
  if (c.direct) {
    EXPECT_EQ(heads, std::vector<std::string>{});
  } else {
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET http://" + authority + "/x HTTP/1.1\r\n")) << heads[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, no_proxy,
  testing::Values(no_proxy_case{"unset", {}, false},
                  no_proxy_case{"host", {{"NO_PROXY", "127.1"}}, true},
                  no_proxy_case{"host_and_port", {{"NO_PROXY", "127.1:{port}"}}, true},
                  no_proxy_case{"host_and_other_port", {{"NO_PROXY", "127.1:1"}}, false},
                  no_proxy_case{"in_a_list", {{"NO_PROXY", "bridge.test, 127.1"}}, true},
                  no_proxy_case{"everything", {{"NO_PROXY", "*"}}, true},
                  no_proxy_case{"other_host", {{"NO_PROXY", "bridge.test"}}, false},
                  no_proxy_case{"lower_case_name", {{"no_proxy", "127.1"}}, true}),
  [](const auto& info) { return info.param.name; });

}  // namespace
