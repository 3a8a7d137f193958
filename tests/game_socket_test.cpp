// The game-side socket: batches taken and sent in order, whole, with their senders.

#include "relay/game_socket.hpp"
#include "support/helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Three loopback sockets on ports the system picks, hence the use of local_endpoint() in the
// tests. Members are built in declaration order: io must precede the sockets, and relay must
// precede the game_socket built on it.
struct sockets {
  asio::io_context io;
  udp::socket relay{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket a{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket b{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  game_socket game{relay};

  sockets()
  {
    // With this set, a direct read from an empty socket fails at once instead of blocking the one
    // thread that runs io.
    relay.non_blocking(true);
    // Room for every datagram the cases queue, the largest included.
    relay.set_option(udp::socket::receive_buffer_size(4 << 20));
    a.set_option(udp::socket::receive_buffer_size(4 << 20));
  }

  // Runs body as a coroutine on io for at most five seconds. An exception from body is dropped by
  // detached, but done then stays false, so it fails the test just as a hang does.
  void run(std::function<asio::awaitable<void>()> body)
  {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      done = true;
    }, asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(done) << "the case did not finish";
  }
};

}  // namespace

TEST(GameSocket, ReceiveTakesWhatIsQueuedInOrderWithSenders)
{
  // Sizes at the edges: empty, one byte, the largest IPv4 UDP payload; more datagrams
  // than one batch holds, from two senders.
  const std::vector<size_t> sizes{0, 1, 65507, 1200, 64};
  sockets s;
  std::vector<std::pair<udp::endpoint, bytes>> sent;
  // Sizes repeat every 5 datagrams and senders every 3, so the pairing changes along the queue.
  // All 40 are sent before the first receive.
  for (int k = 0; k < 40; ++k) {
    udp::socket& from = k % 3 == 0 ? s.b : s.a;
    bytes data = pattern(sizes[static_cast<size_t>(k) % sizes.size()], k);
    from.send_to(asio::buffer(data), s.relay.local_endpoint());
    sent.emplace_back(from.local_endpoint(), data);
  }
  s.run([&]() -> asio::awaitable<void> {
    size_t got = 0, calls = 0;
    while (got < sent.size()) {
      auto [ec, batch] = co_await s.game.receive();
      EXPECT_FALSE(ec) << ec.message();
      // ASSERT macros use a plain return, which a coroutine may not contain, so the check is an
      // EXPECT followed by co_return.
      if (ec)
        co_return;
      ++calls;
      EXPECT_LE(batch.size(), game_socket::max_batch);
      for (const auto& d : batch) {
        EXPECT_EQ(d.from, sent[got].first) << "datagram " << got;
        EXPECT_EQ(bytes(d.data.begin(), d.data.end()), sent[got].second) << "datagram " << got;
        ++got;
      }
    }
#ifndef _WIN32
    // Fewer calls than datagrams proves that at least one batch held several. Windows is exempt
    // from this demand.
    EXPECT_LT(calls, sent.size()) << "queued datagrams came one call each";
#endif
  });
}

TEST(GameSocket, ReceiveWaitsWhenNothingIsQueued)
{
  sockets s;
  s.run([&]() -> asio::awaitable<void> {
    asio::steady_timer later(s.io, 100ms);
    later.async_wait([&](auto) { s.a.send_to(asio::buffer("late", 4), s.relay.local_endpoint()); });
    auto began = std::chrono::steady_clock::now();
    auto [ec, batch] = co_await s.game.receive();
    EXPECT_FALSE(ec);
    // The datagram leaves after 100 ms; the limit of 90 ms allows for timer slack while still
    // ruling out an early return.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 90ms);
    EXPECT_EQ(batch.size(), 1u);
  });
}

// After a batch that emptied the socket, the next receive waits before it looks: what
// came in meanwhile must still come at once, not with the next datagram.
TEST(GameSocket, DatagramsQueuedBetweenReceivesComeAtOnce)
{
  sockets s;
  s.run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      // Rounds send 1, 2 and 3 datagrams. The pattern number round * 10 + k differs for each, so
      // one left over from an earlier round would not match.
      const int count = round + 1;
      for (int k = 0; k < count; ++k)
        s.a.send_to(asio::buffer(pattern(64, round * 10 + k)), s.relay.local_endpoint());
      // A round may take several receives, so got advances per datagram. Should one be left
      // waiting in the socket, receive would not return and the time limit in run would report it.
      for (int got = 0; got < count;) {
        auto [ec, batch] = co_await s.game.receive();
        EXPECT_FALSE(ec);
        // An empty batch would not advance got, so going on could loop without end.
        if (ec || batch.empty())
          co_return;
        for (const auto& d : batch) {
          EXPECT_EQ(bytes(d.data.begin(), d.data.end()), pattern(64, round * 10 + got)) << "round " << round;
          ++got;
        }
      }
    }
  });
}

TEST(GameSocket, SendGoesOutInOrderOneDatagramEach)
{
  sockets s;
  std::vector<bytes> payloads;
  // Sizes grow by 13 from 0 to 897, so each payload has its own length and merged or swapped
  // datagrams show up.
  for (int k = 0; k < 70; ++k)  // more than one batch
    payloads.push_back(pattern(static_cast<size_t>(k * 13 % 1500), k));
  // Ends the list with an empty payload, which must still go out as a datagram of its own.
  payloads.push_back({});
  s.run([&]() -> asio::awaitable<void> {
    co_await s.game.send(s.a.local_endpoint(), payloads);
  });
  for (size_t k = 0; k < payloads.size(); ++k) {
    // Larger than any UDP payload, so a datagram is never cut short and n is its true size.
    bytes got(65536);
    udp::endpoint from;
    size_t n = s.a.receive_from(asio::buffer(got), from);
    got.resize(n);
    EXPECT_EQ(from, s.relay.local_endpoint());
    EXPECT_EQ(got, payloads[k]) << "datagram " << k;
  }
}
