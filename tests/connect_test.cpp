// Connecting to a host of several addresses, in-process against loopback: addresses that
// swallow handshakes (a listener whose queue is full) or refuse them, in front of a live
// one, with both families; look-ups of one family that answer late or never; and the
// failure's words. The resolver is the test's, answering with the addresses of a row.

#include "net/connect.hpp"
#include "support/proc_status.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Shorter than the program's; a live address answers on loopback in well under a
// millisecond. The resolution delay leaves a late answer of 10 ms a wide margin on a busy
// machine, where the resolvers' threads may be scheduled late.
const ws::dial_timings quick{.resolution_delay = 150ms, .attempt_delay = 60ms, .min_attempt_time = 2000ms};
// The dial's own deadline: what a swallowed handshake would take if it held the dial.
constexpr auto dial_limit = 5s;

// Listeners at one port on each of the row's live addresses.
class live_addresses {
public:
  explicit live_addresses(const std::vector<std::string>& addresses)
  {
    for (const auto& text : addresses) {
      auto a = asio::ip::make_address(text);
      auto& l = listeners_.emplace_back(io_);
      l.open(a.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
      if (a.is_v6())
        l.set_option(asio::ip::v6_only(true));
      l.bind({a, port_});
      l.listen();
      port_ = l.local_endpoint().port();
    }
  }
  uint16_t port() const { return port_; }

private:
  asio::io_context io_;
  std::list<asio::ip::tcp::acceptor> listeners_;
  uint16_t port_ = 0;
};

struct answers {
  std::vector<std::string> v6, v4;
  std::chrono::milliseconds v6_after{0}, v4_after{0};  // how long each family's answer takes
  std::string v6_failure{}, v4_failure{};              // the resolver's words; empty: no such host when no address
};

ws::family_resolver resolver_for(const answers& a)
{
  return [a](const std::string&, bool v6) {
    std::this_thread::sleep_for(v6 ? a.v6_after : a.v4_after);
    ws::family_answer out;
    for (const auto& text : v6 ? a.v6 : a.v4)
      out.found.push_back(asio::ip::make_address(text));
    out.failure = v6 ? a.v6_failure : a.v4_failure;
    out.no_such_host = out.found.empty() && out.failure.empty();
    return out;
  };
}

struct outcome {
  std::optional<asio::ip::tcp::endpoint> peer;  // where the connection went
  std::string failure;
  clock_type::duration took{};
};

outcome dial(uint16_t port, const answers& a, std::chrono::milliseconds limit, const ws::dial_timings& timings,
             ws::address_memory& memory)
{
  asio::io_context io;
  auto run = asio::co_spawn(
    io,
    [&]() -> asio::awaitable<outcome> {
      auto ctx = context::background().with_deadline(co_await asio::this_coro::executor, limit);
      auto start = clock_type::now();
      auto [t, err] = co_await ws::connect_tcp(ctx, "host.test", port, timings, resolver_for(a), memory);
      outcome o;
      o.took = clock_type::now() - start;
      o.failure = err.text();
      if (t)
        o.peer = t->socket().remote_endpoint();
      co_return o;
    },
    asio::use_future);
  io.run();  // until the losers are closed and the late answers are in
  return run.get();
}

// A dial that remembers nothing of the ones before.
outcome dial(uint16_t port, const answers& a, std::chrono::milliseconds limit)
{
  ws::address_memory fresh;
  return dial(port, a, limit, quick, fresh);
}

// In a row, "{port}" stands for the port every address is dialled at.
struct connect_case {
  std::string name;
  answers a;
  std::vector<std::string> live;  // the first is where the port is picked
  std::vector<std::string> dead;  // they swallow handshakes; any other address refuses them
  std::string connects_to;        // the address the connection must reach; empty: it fails
  std::string failure = "";
  std::chrono::milliseconds limit = dial_limit;
};

void PrintTo(const connect_case& c, std::ostream* os)
{
  *os << c.name;
}

class connect_tcp : public testing::TestWithParam<connect_case> {};

TEST_P(connect_tcp, ReachesTheLiveAddressWithoutWaitingOnTheDeadOnes)
{
  const connect_case& c = GetParam();
  live_addresses live(c.live);
  std::list<silent_address> dead;
  for (const auto& a : c.dead)
    dead.emplace_back(a, live.port());
  auto fds_before = open_fds(::getpid());
  ASSERT_TRUE(fds_before) << "/proc/self/fd cannot be read";

  outcome o = dial(live.port(), c.a, c.limit);

  if (c.connects_to.empty()) {
    EXPECT_FALSE(o.peer);
    EXPECT_EQ(o.failure, replace_all(c.failure, "{port}", std::to_string(live.port())));
  } else {
    ASSERT_TRUE(o.peer) << o.failure;
    EXPECT_EQ(o.peer->address().to_string(), c.connects_to);
    EXPECT_LT(o.took, 1s) << "a dead address held the dial";
  }
  EXPECT_EQ(open_fds(::getpid()), fds_before) << "an attempt's socket was left open";
}

std::vector<std::string> refusing(int from, int count)
{
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("127.0.0." + std::to_string(from + i));
  return out;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
  , connect_tcp,
  testing::Values(
    // A broken IPv6 route in front of a live IPv4 address, and the other way round (IPv6
    // answering after the resolution delay, so that IPv4 goes first).
    connect_case{"dead_ipv6_live_ipv4", {{"::1"}, {"127.0.0.1"}}, {"127.0.0.1"}, {"::1"}, "127.0.0.1"},
    connect_case{"dead_ipv4_live_ipv6", {{"::1"}, {"127.0.0.2"}, 200ms, 0ms}, {"::1"}, {"127.0.0.2"}, "::1"},
    // One family: the second address starts while the first still waits.
    connect_case{"dead_then_live", {{}, {"127.0.0.2", "127.0.0.1"}}, {"127.0.0.1"}, {"127.0.0.2"}, "127.0.0.1"},
    // Twenty addresses, the first dead, the next eighteen refusing at once.
    connect_case{"twenty_addresses", {{}, plus(plus({"127.0.0.2"}, refusing(3, 18)), {"127.0.0.1"})},
                 {"127.0.0.1"}, {"127.0.0.2"}, "127.0.0.1"},
    // The IPv4 answer comes first: IPv6 gets its moment, and goes first.
    connect_case{"ipv6_answer_a_little_later", {{"::1"}, {"127.0.0.1"}, 10ms, 0ms}, {"127.0.0.1", "::1"}, {}, "::1"},
    // An AAAA query that is never answered (a router that drops them) holds nothing up.
    connect_case{"ipv6_answer_never_comes", {{}, {"127.0.0.1"}, 1500ms, 0ms}, {"127.0.0.1"}, {}, "127.0.0.1"},
    // Every address refuses: the first attempt's failure is the dial's.
    connect_case{"all_refuse", {{}, refusing(3, 3)}, {"127.0.0.1"}, {}, "",
                 "dial tcp 127.0.0.3:{port}: connect: connection refused"},
    // The dial's deadline, shorter than an attempt's least share, cuts the only one short.
    connect_case{"deadline_cuts_the_attempt_short", {{}, {"127.0.0.2"}}, {"127.0.0.1"}, {"127.0.0.2"}, "",
                 "context deadline exceeded", 300ms},
    // The look-up's failure, in its own words.
    connect_case{"no_such_host", {}, {"127.0.0.1"}, {}, "", "dial tcp: lookup host.test: no such host"},
    connect_case{"resolver_fails", {{}, {}, 0ms, 0ms, "", "Temporary failure in name resolution"}, {"127.0.0.1"}, {},
                 "", "dial tcp: lookup host.test: Temporary failure in name resolution"}),
  [](const auto& info) { return info.param.name; });

// The address that won goes first in the next dial to the name, as long as the look-up
// still returns it; an attempt on it that fails, where none won, forgets it. The next
// attempt waits a second here, so that a dead address tried first shows in the time.
TEST(dial_memory, TheLastWinnerGoesFirstWhileTheLookUpReturnsIt)
{
  const ws::dial_timings slow_turns{.resolution_delay = 150ms, .attempt_delay = 1s, .min_attempt_time = 2000ms};
  live_addresses live({"127.0.0.1", "127.0.0.3"});
  silent_address dead("127.0.0.2", live.port());
  ws::address_memory memory;

  outcome first = dial(live.port(), {{}, {"127.0.0.2", "127.0.0.1"}}, dial_limit, slow_turns, memory);
  ASSERT_TRUE(first.peer) << first.failure;
  EXPECT_GE(first.took, slow_turns.attempt_delay) << "the dead address, first in the answer, was not tried first";
  EXPECT_EQ(memory.winner("host.test"), asio::ip::make_address("127.0.0.1"));

  outcome second = dial(live.port(), {{}, {"127.0.0.2", "127.0.0.1"}}, dial_limit, slow_turns, memory);
  ASSERT_TRUE(second.peer) << second.failure;
  EXPECT_EQ(second.peer->address().to_string(), "127.0.0.1");
  EXPECT_LT(second.took, slow_turns.attempt_delay) << "the dead address was waited for again";

  // The name has moved on: the remembered address, live as it is, is not dialled.
  outcome moved = dial(live.port(), {{}, {"127.0.0.2", "127.0.0.3"}}, dial_limit, slow_turns, memory);
  ASSERT_TRUE(moved.peer) << moved.failure;
  EXPECT_EQ(moved.peer->address().to_string(), "127.0.0.3");
  EXPECT_EQ(memory.winner("host.test"), asio::ip::make_address("127.0.0.3"));
}

TEST(dial_memory, AFailedAttemptOnTheRememberedAddressForgetsIt)
{
  live_addresses live({"127.0.0.1"});
  ws::address_memory memory;
  memory.remember("host.test", asio::ip::make_address("127.0.0.4"));
  memory.remember("other.test", asio::ip::make_address("127.0.0.4"));

  // It goes first, ahead of the look-up's order, and its refusal is the dial's failure.
  outcome o = dial(live.port(), {{}, {"127.0.0.3", "127.0.0.4"}}, dial_limit, quick, memory);
  EXPECT_FALSE(o.peer);
  EXPECT_EQ(o.failure, "dial tcp 127.0.0.4:" + std::to_string(live.port()) + ": connect: connection refused");
  EXPECT_EQ(memory.winner("host.test"), std::nullopt);
  EXPECT_EQ(memory.winner("other.test"), asio::ip::make_address("127.0.0.4")) << "only the name dialled forgets";
}

// Names are few; a program that meets many (a chain of redirects) keeps the latest.
TEST(dial_memory, HoldsAtMostItsCapacityAndDropsTheOldest)
{
  ws::address_memory memory;
  auto name = [](size_t i) { return "host" + std::to_string(i) + ".test"; };
  for (size_t i = 0; i <= ws::address_memory::capacity; ++i)
    memory.remember(name(i), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(memory.winner(name(0)), std::nullopt);
  for (size_t i = 1; i <= ws::address_memory::capacity; ++i)
    EXPECT_TRUE(memory.winner(name(i))) << name(i);
}

}  // namespace

// The one address a SOCKS5 proxy is handed for socks5://: IPv4's first where there is
// one, even when IPv6 answers first; IPv6's once IPv4 has none; the look-up's failure
// when neither has one.
TEST(look_up_one, PrefersIPv4AndFallsBackToIPv6)
{
  struct sample {
    const char* name;
    answers a;
    const char* address;  // empty: the failure below
    const char* failure = "";
  };
  const sample cases[] = {
    {"both", {{"2001:db8::1"}, {"192.0.2.1", "192.0.2.2"}}, "192.0.2.1"},
    {"ipv6_answers_first", {{"2001:db8::1"}, {"192.0.2.1"}, 0ms, 100ms}, "192.0.2.1"},
    {"ipv6_alone", {{"2001:db8::1", "2001:db8::2"}, {}}, "2001:db8::1"},
    {"ipv4_alone_and_ipv6_late", {{}, {"192.0.2.1"}, 2000ms, 0ms}, "192.0.2.1"},
    {"neither", {{}, {}}, "", "lookup host.test: no such host"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto run = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto ctx = context::background().with_deadline(co_await asio::this_coro::executor, 1s);
        auto [address, err] = co_await ws::look_up_one(ctx, "host.test", resolver_for(c.a));
        co_return std::pair{err ? std::string() : address.to_string(), err.text()};
      },
      asio::use_future);
    io.run();
    auto [address, failure] = run.get();
    EXPECT_EQ(address, c.address) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}
