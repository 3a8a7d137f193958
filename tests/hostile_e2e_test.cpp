// A hostile bridge, end to end: one that floods a session with control frames over TLS,
// one that sends its messages a byte per TLS record, and one whose refusal of the
// handshake never ends. The program must go on serving
// everyone else, and hold its memory, whatever one peer sends.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/helpers.hpp"
#include "support/proc_status.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/renegotiating_bridge.hpp"
#include "support/trust.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
constexpr auto arrive = 2s;
// A round trip on loopback takes well under a millisecond, and a few milliseconds beside
// the flood; one that takes a second has waited for the flood to let go of the program's
// thread (on a loaded machine, under AddressSanitizer, a turn takes longer).
constexpr auto round_trip_bound = 1s;
// Beside a flood of byte-sized TLS records every call into OpenSSL counts, and under
// AddressSanitizer each costs several times as much, in the program and in the test's
// bridge alike: there the bound only catches a program that never lets go.
constexpr auto byte_record_trip_bound = address_sanitized ? 10s : 1s;
// Growth of the program's resident memory that a flood may cause: a few buffers, not
// anything per frame.
constexpr long growth_bound_kib = 16 * 1024;

double millis(clock_type::duration d)
{
  return std::chrono::duration<double, std::milli>(d).count();
}

// A TLS bridge, the program, and the session the bridge is about to flood, open.
class flooded_over_tls : public testing::Test {
protected:
  void SetUp() override
  {
    flooded.send(program.port, "flood me");
    ASSERT_EQ(next_log(*program.proc, arrive), connected(flooded));
    ASSERT_TRUE(flooded.receive(arrive)) << "no echo before the flood";
  }

  // The bystander's round trip for `data`; none when its echo never came, or came wrong.
  std::optional<clock_type::duration> round_trip(const std::string& data)
  {
    auto sent = clock_type::now();
    bystander.send(program.port, data);
    auto echo = bystander.receive(5s);
    if (!echo || std::string(echo->data.begin(), echo->data.end()) != data)
      return std::nullopt;
    return clock_type::now() - sent;
  }

  trust t;
  test_ca::issued id = t.ca.issue({{"localhost"}, {"127.0.0.1"}});
  beast_bridge bridge{{.cert_pem = id.cert_pem, .key_pem = id.key_pem}};
  running_bridge program =
    start_bridge({"-url", "wss://localhost:" + std::to_string(bridge.port()) + "/brisalto"}, "127.0.0.1", t.env());
  udp_peer flooded, bystander;
};

TEST_F(flooded_over_tls, ControlFramesLeaveTheOtherClientsServedAndMemoryFlat)
{
  bridge.flood_pongs(0);
  std::this_thread::sleep_for(300ms);  // the flood under way, its records queued
  pid_t pid = program->pid();
  auto rss_at_start = resident_kib(pid);
  ASSERT_TRUE(rss_at_start) << "the program's memory cannot be read";
  long rss_start = *rss_at_start;

  // A new session opens during the flood: its dial runs on the same thread.
  bystander.send(program.port, "hello");
  ASSERT_EQ(next_log(*program.proc, 5s), connected(bystander)) << "the dial waited for the flood";
  ASSERT_TRUE(bystander.receive(arrive)) << "no echo during the flood";

  clock_type::duration slowest{};
  long rss_peak = rss_start;
  for (int k = 0; k < 100; ++k) {
    auto took = round_trip("during the flood " + std::to_string(k));
    ASSERT_TRUE(took) << "datagram " << k << " never came back whole";
    slowest = std::max(slowest, *took);
    rss_peak = std::max(rss_peak, resident_kib(pid).value_or(0));
    std::this_thread::sleep_for(20ms);
  }
  std::printf("control flood: slowest round trip %.1f ms; program VmRSS %ld KiB at the start, %ld KiB peak\n",
              millis(slowest), rss_start, rss_peak);
  EXPECT_LT(slowest, round_trip_bound);
  if (!address_sanitized) {
    EXPECT_LT(rss_peak - rss_start, growth_bound_kib) << "KiB";
  }
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

// A bridge that sends one session's messages a byte per TLS record, as fast as it can:
// each record costs the program a call into OpenSSL for one byte. Another client's round
// trips stay short, and the figures show what the flood costs.
TEST_F(flooded_over_tls, ByteSizedRecordsLeaveTheOtherClientsServed)
{
  bystander.send(program.port, "hello");
  ASSERT_EQ(next_log(*program.proc, arrive), connected(bystander));
  ASSERT_TRUE(bystander.receive(arrive)) << "no echo before the flood";
  bridge.flood_tiny_records(0);
  std::this_thread::sleep_for(300ms);  // the flood under way
  pid_t pid = program->pid();
  double cpu_start = cpu_seconds(pid).value_or(0);
  std::atomic<bool> measuring{true};
  std::atomic<size_t> delivered{0};
  std::thread drain([&] {
    while (measuring)
      if (flooded.receive(10ms))
        ++delivered;
  });

  std::vector<clock_type::duration> trips;
  for (int k = 0; k < 100; ++k) {
    auto took = round_trip("beside the flood " + std::to_string(k));
    ASSERT_TRUE(took) << "datagram " << k << " never came back whole";
    trips.push_back(*took);
    std::this_thread::sleep_for(20ms);
  }
  double cpu = cpu_seconds(pid).value_or(0) - cpu_start;
  measuring = false;
  drain.join();
  std::sort(trips.begin(), trips.end());
  std::printf("tiny-record flood: round trips beside it p50 %.2f ms, p90 %.2f ms, slowest %.2f ms; "
              "the program's CPU %.2f s for %zu KiB to the flooded client (%.2f s per MiB)\n",
              millis(trips[50]), millis(trips[90]), millis(trips.back()), cpu, delivered.load(),
              delivered ? cpu * 1024 / static_cast<double>(delivered) : 0.0);
  EXPECT_LT(trips.back(), byte_record_trip_bound);
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

// A refusal whose chunked body begins with a chunk-size line that never ends, written as
// fast as the program takes it, for `length` at most.
class endless_refusal {
public:
  explicit endless_refusal(clock_type::duration length)
    : thread_([this, length] {
        auto req = take_request(listener_, arrive);
        if (!req)
          return;
        try {
          req->conn.write("HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n");
          std::string endless(64 * 1024, 'f');
          for (auto until = clock_type::now() + length; clock_type::now() < until;) {
            req->conn.write(endless);
            sent_ += endless.size();
          }
        } catch (const std::exception&) {
          // The program hung up: what it read was enough for it.
        }
      })
  {
  }
  ~endless_refusal() { thread_.join(); }

  uint16_t port() const { return listener_.port(); }
  size_t sent() const { return sent_; }

private:
  tcp_listener listener_;
  std::atomic<size_t> sent_{0};
  std::thread thread_;  // last: it starts once the listener is there
};

TEST(endless_refusal, IsReadOnlyAsFarAsTheBodyLimitAndLoggedAtOnce)
{
  endless_refusal server(3s);
  running_bridge program =
    start_bridge({"-url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/brisalto"}, "127.0.0.1", clean_env());
  udp_peer game;
  pid_t pid = program->pid();
  auto rss_at_start = resident_kib(pid);
  ASSERT_TRUE(rss_at_start) << "the program's memory cannot be read";
  long rss_start = *rss_at_start;

  auto sent = clock_type::now();
  game.send(program.port, "hello");
  long rss_peak = rss_start;
  std::optional<std::string> message;
  while (!message && clock_type::now() - sent < 5s) {
    message = next_log(*program.proc, 20ms);
    rss_peak = std::max(rss_peak, resident_kib(pid).value_or(0));
  }
  auto took = clock_type::now() - sent;
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, dial_failed + "expected handshake response status code 101 but got 403");
  std::printf("endless refusal: logged after %.1f ms; program VmRSS %ld KiB at the start, %ld KiB peak\n",
              millis(took), rss_start, rss_peak);
  EXPECT_LT(took, 1s) << "the body was read past its limit";
  if (!address_sanitized) {
    EXPECT_LT(rss_peak - rss_start, growth_bound_kib) << "KiB";
  }
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

TEST(renegotiation, AskedByTheBridgeIsRefusedAndTheProgramGoesOn)
{
  trust t;
  renegotiating_bridge bridge(t.ca.issue({{"localhost"}, {"127.0.0.1"}}));
  auto outcome = bridge.outcome();
  running_bridge program =
    start_bridge({"-url", "wss://localhost:" + std::to_string(bridge.port()) + "/brisalto"}, "127.0.0.1", t.env());
  udp_peer game;

  game.send(program.port, "hello");
  ASSERT_EQ(next_log(*program.proc, arrive), connected(game));
  std::this_thread::sleep_for(200ms);  // the request to renegotiate on its way
  game.send(program.port, "after the request");
  ASSERT_EQ(outcome.wait_for(arrive), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "refused");
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

}  // namespace
