// Dials as a player's network makes them, in a network namespace of the test's own
// (tests/netns/in_netns.sh): a bridge or proxy name whose first address swallows the
// handshake (a broken IPv6 route, a dead server) in front of a live one, a resolver that
// never answers AAAA queries, and resolvers that fail. The hosts file and the DNS server
// are the namespace's; the machine's resolver is never asked.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/dns_server.hpp"
#include "support/free_port.hpp"
#include "support/handshake_e2e.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/scripted_proxy.hpp"
#include "support/socks5_proxy.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace handshake_e2e;
using ::PrintTo;

// Far below the dial's 15 s, which a dial held by the first address would use up.
constexpr auto opens_within = 3s;

class in_namespace : public testing::Test {
protected:
  void SetUp() override
  {
    if (!std::getenv("BRIDGE_NETNS"))
      GTEST_SKIP() << "runs only in a namespace of its own: tests/netns/in_netns.sh " << "dial_e2e_test";
    dns_ = std::make_unique<dns_server>();
  }

  std::unique_ptr<dns_server> dns_;
};

struct name_case {
  std::string name;
  std::string bridge_host;  // in the bridge URL
  std::string live;         // the bridge's address
  std::string dead;         // the address that swallows handshakes at the bridge's port
};

class dead_first_address : public testing::TestWithParam<name_case> {
protected:
  void SetUp() override
  {
    if (!std::getenv("BRIDGE_NETNS"))
      GTEST_SKIP() << "runs only in a namespace of its own (tests/netns/in_netns.sh)";
  }
};

void PrintTo(const name_case& c, std::ostream* os)
{
  *os << c.name;
}

TEST_P(dead_first_address, SessionOpensAtOnce)
{
  const name_case& c = GetParam();
  beast_bridge bridge({.address = c.live});
  silent_address dead(c.dead, bridge.port());
  running_bridge program =
    start_bridge({"-url", "ws://" + c.bridge_host + ":" + std::to_string(bridge.port()) + "/brisalto"}, "127.0.0.1",
                 clean_env());
  udp_peer game;

  game.send(program.port, "hello");
  EXPECT_EQ(next_log(*program.proc, opens_within), connected(game));
  auto echo = game.receive(arrive);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, bytes_of("hello"));
}

INSTANTIATE_TEST_SUITE_P(e2e, dead_first_address,
                         testing::Values(name_case{"broken_ipv6_route", "dual.test", "127.0.0.1", "::1"},
                                         name_case{"dead_ipv4_address", "pair.test", "127.0.0.2", "127.0.0.1"}),
                         [](const auto& info) { return info.param.name; });

// Each new session dials anew: behind a name whose first address is dead, the first
// session pays that address's quarter of a second, and the others go straight to the
// address that won. Fifty sessions paying it each would take 12.5 s.
TEST_F(in_namespace, NewSessionsBehindADeadFirstAddressPayItsWaitOnce)
{
  constexpr size_t clients = 50;
  beast_bridge bridge({.address = "127.0.0.2"});
  silent_address dead("127.0.0.1", bridge.port());
  running_bridge program =
    start_bridge({"-url", "ws://pair.test:" + std::to_string(bridge.port()) + "/brisalto"}, "127.0.0.1", clean_env());
  std::vector<std::unique_ptr<udp_peer>> games;
  for (size_t i = 0; i < clients; ++i)
    games.push_back(std::make_unique<udp_peer>());

  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < clients; ++i)
    games[i]->send(program.port, "hello " + std::to_string(i));
  for (size_t i = 0; i < clients; ++i)
    ASSERT_EQ(next_log(*program.proc, opens_within), connected(*games[i])) << "client " << i;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << "new sessions waited for the dead address again";
  for (size_t i = 0; i < clients; ++i) {
    auto echo = games[i]->receive(arrive);
    ASSERT_TRUE(echo) << "client " << i;
    EXPECT_EQ(echo->data, bytes_of("hello " + std::to_string(i)));
  }
}

// The proxy's name, the same way: its first address swallows the handshake.
TEST_F(in_namespace, ProxyWhoseFirstAddressIsDeadIsReachedAtOnce)
{
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  silent_address dead("::1", proxy.port());
  std::string url = "ws://bridge.test:" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1",
                                        clean_env({{"HTTP_PROXY", "http://dual.test:" + std::to_string(proxy.port())}}));
  udp_peer game;

  game.send(program.port, "through the proxy");
  EXPECT_EQ(next_log(*program.proc, opens_within), connected(game));
  EXPECT_EQ(proxy.heads().size(), 1u);
}

// SOCKS5: socks5:// hands the proxy an address the program looked up, IPv4's where the
// name has one (its IPv6 address here leads nowhere); socks5h:// hands it the name.
TEST_F(in_namespace, SocksProxyIsHandedAnAddressOrTheName)
{
  struct sample {
    std::string scheme;
    uint8_t address_type;
    std::string asked;
  };
  for (const sample& c : {sample{"socks5", 1, "127.0.0.1"}, sample{"socks5h", 3, "dual-stack.test"}}) {
    SCOPED_TRACE(c.scheme);
    beast_bridge bridge;
    socks5_proxy proxy(bridge.port());
    std::string url = "ws://dual-stack.test:" + std::to_string(bridge.port()) + "/brisalto";
    running_bridge program =
      start_bridge({"-url", url}, "127.0.0.1", clean_env({{"HTTP_PROXY", proxy.url(c.scheme)}}));
    udp_peer game;

    game.send(program.port, "through SOCKS");
    EXPECT_EQ(next_log(*program.proc, opens_within), connected(game));
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address_type, c.address_type);
    EXPECT_EQ(requests[0].host, c.asked);
  }
}

// A resolver (or a router before it) that answers A queries and drops AAAA ones: the dial
// connects with the IPv4 address instead of waiting out the AAAA query's retries.
TEST_F(in_namespace, UnansweredAaaaQueryHoldsNothingUp)
{
  dns_->set("slow.test", dns_server::reply::address_without_aaaa);
  beast_bridge bridge;
  running_bridge program =
    start_bridge({"-url", "ws://slow.test:" + std::to_string(bridge.port()) + "/brisalto"}, "127.0.0.1", clean_env());
  udp_peer game;

  game.send(program.port, "hello");
  EXPECT_EQ(next_log(*program.proc, opens_within), connected(game));
  auto q = dns_->queries();
  EXPECT_NE(std::find(q.begin(), q.end(), "AAAA slow.test"), q.end()) << "IPv6 was asked for too";
}

// What the log says of a look-up that failed: "no such host" only when the name has no
// address; a resolver that fails is named as failing.
struct lookup_case {
  std::string name;
  std::string host;
  std::optional<dns_server::reply> reply;  // none: the server does not know the name
  std::string cause;
};

void PrintTo(const lookup_case& c, std::ostream* os)
{
  *os << c.name;
}

class failed_lookup : public testing::TestWithParam<lookup_case> {
protected:
  void SetUp() override
  {
    if (!std::getenv("BRIDGE_NETNS"))
      GTEST_SKIP() << "runs only in a namespace of its own (tests/netns/in_netns.sh)";
  }
};

TEST_P(failed_lookup, LogSaysWhatHappened)
{
  const lookup_case& c = GetParam();
  dns_server dns;
  if (c.reply)
    dns.set(c.host, *c.reply);
  std::string url = "ws://" + c.host + ":9/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", clean_env());
  udp_peer game;

  game.send(program.port, "hello");
  std::string start = request_failed + "Get \"http://" + c.host + ":9/brisalto\": dial tcp: lookup " + c.host + ": ";
  auto message = next_log(*program.proc, 14s);
  ASSERT_TRUE(message) << "no log line";
  if (windows_build_under_test() && c.cause != "no such host") {
    // The system's own words, which differ between Windows and Wine.
    EXPECT_TRUE(message->starts_with(start) && message->size() > start.size()) << *message;
    EXPECT_FALSE(message->ends_with("no such host")) << *message;
  } else {
    EXPECT_EQ(*message, start + c.cause);
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, failed_lookup,
  testing::Values(lookup_case{"unknown_name", "nowhere.test", std::nullopt, "no such host"},
                  lookup_case{"server_failure", "broken.test", dns_server::reply::servfail,
                              "Temporary failure in name resolution"},
                  lookup_case{"refused", "refused.test", dns_server::reply::refused,
                              "Temporary failure in name resolution"}),
  [](const auto& info) { return info.param.name; });

// A machine whose only addresses are loopback ones (offline, a container, a bridge on the
// same machine for testing): names still resolve, from the hosts file and from DNS, and
// the session opens. A look-up filtered by the families the machine has addresses of
// counts loopback as none, and found no name at all.
class loopback_only_machine : public testing::Test {
protected:
  void SetUp() override
  {
    if (!std::getenv("BRIDGE_NETNS_LOOPBACK_ONLY"))
      GTEST_SKIP() << "runs only in a namespace with loopback alone (tests/netns/in_netns.sh --loopback-only)";
    dns_ = std::make_unique<dns_server>();
    dns_->set("offline.test", dns_server::reply::address_without_aaaa);
  }

  std::unique_ptr<dns_server> dns_;
};

class loopback_only : public loopback_only_machine, public testing::WithParamInterface<std::string> {};

TEST_P(loopback_only, NameResolvesAndTheSessionOpens)
{
  beast_bridge bridge;
  std::string url = "ws://" + GetParam() + ":" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", clean_env());
  udp_peer game;

  game.send(program.port, "offline");
  EXPECT_EQ(next_log(*program.proc, opens_within), connected(game));
  auto echo = game.receive(arrive);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, bytes_of("offline"));
}

// From the hosts file, by both families (localhost) and by one; from DNS.
INSTANTIATE_TEST_SUITE_P(e2e, loopback_only, testing::Values("localhost", "bridge.test", "offline.test"),
                         [](const auto& info) { return replace_all(info.param, ".", "_"); });

// An IPv6 address the machine has no route to fails at once, and its failure says nothing
// of the bridge: a failed dial reports what the IPv4 address, which it could reach, said.
TEST_F(loopback_only_machine, FailedDialReportsTheAddressItCouldReach)
{
  uint16_t port = free_tcp_port();  // nothing listens there
  running_bridge program = start_bridge({"-url", "ws://dual-stack.test:" + std::to_string(port) + "/brisalto"},
                                        "127.0.0.1", clean_env());
  udp_peer game;

  game.send(program.port, "anyone");
  std::string at = ":" + std::to_string(port);
  EXPECT_EQ(next_log(*program.proc, opens_within), request_failed + "Get \"http://dual-stack.test" + at +
                                                     "/brisalto\": dial tcp 127.0.0.1" + at +
                                                     ": connect: connection refused");
}

}  // namespace
