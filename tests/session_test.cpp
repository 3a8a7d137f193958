// Sessions in process, with millisecond timings: the downlink pump, the teardown and the
// keepalive worker against Beast's WebSocket server on the same io_context.

#include "relay/addr_text.hpp"
#include "relay/game_socket.hpp"
#include "relay/session.hpp"
#include "support/helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

using ::PrintTo;

// What the bridge does once the handshake is done.
enum class bridge_mode {
  listen,       // reads (so pings are answered) and says nothing
  deaf,         // never reads: pings go unanswered
  chatty,       // sends a binary message every 20 ms
  close_at_once // closes with a close frame
};

struct fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket relay_udp{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket game{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  session_table sessions;
  game_socket relay_game{relay_udp};
  relay r{relay_game, sessions, "", 90s, fast()};

  bool bridge_saw_close_frame = false;
  bool bridge_saw_end = false;

  explicit fixture(bridge_mode mode)
  {
    r.url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/brisalto";
    asio::co_spawn(io, bridge(mode), asio::detached);
  }

  static timings fast()
  {
    timings t;
    t.dial = 2s;
    t.write = 200ms;
    t.tick = 50ms;
    t.ping = 30ms;
    t.link.close_wait = 50ms;
    t.link.close_write = 50ms;
    t.link.control = 50ms;
    return t;
  }

  asio::awaitable<void> bridge(bridge_mode mode)
  {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    co_await ws.async_accept(asio::use_awaitable);
    ws.binary(true);
    if (mode == bridge_mode::close_at_once) {
      co_await ws.async_close(beast::websocket::close_code::normal, with_error);
      co_return;
    }
    if (mode == bridge_mode::chatty) {
      // Beside the read below, which answers the pings.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          asio::steady_timer t(io, 20ms);
          co_await t.async_wait(asio::use_awaitable);
          auto [ec, n] = co_await ws.async_write(asio::buffer("tick", 4), with_error);
          if (ec)
            break;
        }
      }, asio::detached);
    }
    if (mode == bridge_mode::deaf) {
      asio::steady_timer t(io, 2s);
      co_await t.async_wait(with_error);
      co_return;
    }
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, with_error);
      if (ec) {
        bridge_saw_end = true;
        bridge_saw_close_frame = ec == beast::websocket::error::closed;
        co_return;
      }
      buf.consume(n);
    }
  }

  // Opens a session for the game socket and files it as the receive loop does.
  std::shared_ptr<sess> open()
  {
    std::shared_ptr<sess> s;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [opened, err] = co_await openSess(r, game.local_endpoint());
      EXPECT_FALSE(err) << err.text();
      s = opened;
    }, asio::detached);
    while (!s && io.run_one_for(2s)) {
    }
    if (s)
      sessions[key()] = s;
    return s;
  }

  std::string key() const { return client_addr_text(game.local_endpoint()); }

  // Runs until the session has ended, or `limit` passes; returns how long it lived.
  clock_type::duration run_until_ended(const std::shared_ptr<sess>& s, clock_type::duration limit)
  {
    auto start = clock_type::now();
    while (!s->ctx.ended() && clock_type::now() - start < limit)
      io.run_one_for(10ms);
    return clock_type::now() - start;
  }

  void run_for(clock_type::duration d) { io.run_for(d); }
};

// How long a session lives with the fixture's timings: a tick every 50 ms, 30 ms for a
// pong.
struct keepalive_case {
  std::string name;
  bridge_mode mode;
  std::chrono::nanoseconds idle;
  std::chrono::milliseconds at_least, below;  // bounds on the session's life
  // The teardown also empties the table and drops the link, without a close frame.
  bool dropped = false;
};

class KeepAliveEnd : public testing::TestWithParam<keepalive_case> {};

}  // namespace

TEST_P(KeepAliveEnd, SessionLivesWithinItsBounds)
{
  const keepalive_case& c = GetParam();
  fixture f(c.mode);
  f.r.idle = c.idle;
  auto s = f.open();
  ASSERT_TRUE(s);
  auto lived = f.run_until_ended(s, 2s);
  EXPECT_GE(lived, c.at_least);
  EXPECT_LT(lived, c.below);
  if (c.dropped) {
    f.run_for(100ms);  // the teardown
    EXPECT_TRUE(f.sessions.empty());
    EXPECT_TRUE(f.bridge_saw_end);
    EXPECT_FALSE(f.bridge_saw_close_frame);  // the link was dropped, not closed
  }
}

INSTANTIATE_TEST_SUITE_P(
  Timings, KeepAliveEnd,
  testing::Values(
    // Ticks at 50, 100: not yet; 150: past the limit.
    keepalive_case{"silent_past_the_idle_limit", bridge_mode::listen, 120ms, 140ms, 260ms, true},
    keepalive_case{"negative_idle_at_the_first_tick", bridge_mode::listen, -1s, 45ms, 120ms},
    // The first tick at 50 ms, then 30 ms for the pong.
    keepalive_case{"unanswered_ping", bridge_mode::deaf, 10s, 75ms, 200ms},
    // Pings at 50..200 ms all succeed; 250 ms is past the limit.
    keepalive_case{"answered_pings_alone_past_the_idle_limit", bridge_mode::listen, 220ms, 240ms, 400ms}),
  [](const auto& info) { return info.param.name; });

TEST(KeepAlive, MessagesFromTheBridgeKeepTheSessionAliveAndReachTheGame)
{
  fixture f(bridge_mode::chatty);
  // Roomier than the others: a loaded machine must not fail a ping here.
  f.r.limits.tick = 100ms;
  f.r.limits.ping = 80ms;
  f.r.idle = 150ms;
  auto s = f.open();
  ASSERT_TRUE(s);
  f.run_for(380ms);
  EXPECT_FALSE(s->ctx.ended());
  char buf[16];
  udp::endpoint from;
  f.game.non_blocking(true);
  boost::system::error_code ec;
  size_t n = f.game.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "tick");
  EXPECT_EQ(from, f.relay_udp.local_endpoint());
}

TEST(Teardown, BridgeCloseRemovesTheSessionButNotANewerOne)
{
  for (bool replaced : {false, true}) {
    fixture f(bridge_mode::close_at_once);
    auto s = f.open();
    ASSERT_TRUE(s);
    auto newer = std::make_shared<sess>(sess{nullptr, context::background().with_cancel(), clock_type::now()});
    if (replaced)
      f.sessions[f.key()] = newer;
    f.run_until_ended(s, 2s);
    f.run_for(150ms);
    EXPECT_TRUE(s->ctx.ended());
    if (replaced) {
      ASSERT_EQ(f.sessions.count(f.key()), 1u);
      EXPECT_EQ(f.sessions[f.key()], newer);
      EXPECT_FALSE(newer->ctx.ended());
    } else {
      EXPECT_TRUE(f.sessions.empty());
    }
  }
}

// Under the sanitizer build LeakSanitizer checks at exit that sessions leave nothing behind.
TEST(Churn, ThousandsOfSessionsComeAndGoWithoutATrace)
{
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  size_t served = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(with_error);
      if (ec)
        co_return;
      asio::co_spawn(io, [&served, s = std::move(sock)]() mutable -> asio::awaitable<void> {
        beast::websocket::stream<tcp::socket> ws(std::move(s));
        auto [aec] = co_await ws.async_accept(with_error);
        if (aec)
          co_return;
        ++served;
        beast::flat_buffer buf;
        for (;;) {
          auto [rec, n] = co_await ws.async_read(buf, with_error);
          if (rec)
            co_return;
          buf.consume(n);
        }
      }, asio::detached);
    }
  }, asio::detached);

  udp::socket relay_udp(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  game_socket relay_game(relay_udp);
  session_table sessions;
  relay r{relay_game, sessions, "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", 90s,
          fixture::fast()};
  constexpr int rounds = 2000;
  int opened = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      udp::endpoint client(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(20000 + i % 1000));
      auto [s, err] = co_await openSess(r, client);
      if (err)
        continue;
      ++opened;
      sessions[client_addr_text(client)] = s;
      // Ended through its context, as the receive loop or the keepalive worker ends one.
      s->cancel();
    }
    acceptor.close();
  }, asio::detached);
  io.run_for(60s);
  EXPECT_EQ(opened, rounds);
  EXPECT_EQ(served, static_cast<size_t>(rounds));
  EXPECT_TRUE(sessions.empty()) << sessions.size() << " sessions left in the table";
}
