// Closing the connection, against a raw socket playing the bridge server: the closing
// handshake, a link that broke first, and a peer that never answers.

#include "support/loopback_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::bytes;
using test::close_frame;
using test::loopback_link;
using test::pause;
using test::sent_frame;
using test::server_frame;
using test::to_bytes;

TEST(ConnClose, NormalClosureWaitsForThePeersClose)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    error result;
    bool done = false;
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      result = co_await l.c->close(1000, "");
      done = true;
    }, asio::detached);
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, (bytes{0x03, 0xe8}));
    // Data on the way is thrown away; pings are still answered.
    co_await l.send(server_frame(0x82, to_bytes("late")));
    co_await l.send(server_frame(0x89, to_bytes("p")));
    sent_frame pong = co_await l.next_frame();
    EXPECT_EQ(pong.first, 0x8a);
    co_await l.send(close_frame(1000, ""));
    EXPECT_TRUE(co_await l.dropped());
    EXPECT_TRUE(done);
    EXPECT_FALSE(result) << result.text();
  });
}

TEST(ConnClose, LinkBrokenWithoutCloseFrameStillGetsTheNormalClosure)
{
  // The peer stops sending without a close frame: the read fails on the transport, and
  // the closure that follows still says goodbye with 1000, then ends without waiting out
  // its limit, since nothing more can come.
  auto t = loopback_link::fast_timings();
  t.close_wait = 3s;
  loopback_link l(t);
  l.run([&]() -> asio::awaitable<void> {
    l.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto [m, err] = co_await l.c->read(context::background());
    EXPECT_EQ(err.text(), "EOF");
    EXPECT_FALSE(l.c->is_closed());

    auto start = std::chrono::steady_clock::now();
    error result = co_await l.c->close(1000, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(result);
    EXPECT_TRUE(l.c->is_closed());
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, (bytes{0x03, 0xe8}));
    EXPECT_TRUE(co_await l.dropped());
  });
}

// The stream ends inside a frame: what came of its payload stays payload, even where it
// looks like a ping, and the closure sends its close frame and nothing after it.
TEST(ConnClose, StreamEndingInsideAFrameLeavesItsPayloadUnread)
{
  auto t = loopback_link::fast_timings();
  t.close_wait = 3s;
  loopback_link l(t);
  l.run([&]() -> asio::awaitable<void> {
    bytes frame = server_frame(0x82, bytes(1000, 0));  // a 4-byte header, then the payload
    bytes cut(frame.begin(), frame.begin() + 4 + 600);
    bytes ping_like = server_frame(0x89, to_bytes("abc"));
    std::copy(ping_like.begin(), ping_like.end(), cut.begin() + 4);
    co_await l.send(cut);
    l.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto [m, err] = co_await l.c->read(context::background());
    EXPECT_EQ(err.text(), "EOF");

    co_await l.c->close(1000, "");
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_TRUE(co_await l.dropped()) << "a frame followed the close";
  });
}

TEST(ConnClose, SilentPeerIsWaitedForBoundedlyAndSecondCloseWaitsForFirst)
{
  auto t = loopback_link::fast_timings();
  t.close_wait = 200ms;
  t.second_close = 3s;  // far beyond the first closure, so that ending with it shows
  loopback_link l(t);
  l.run([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration first_took{}, second_took{};
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      co_await l.c->close(1000, "");
      first_took = std::chrono::steady_clock::now() - start;
    }, asio::detached);
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      co_await l.c->close(1000, "");
      second_took = std::chrono::steady_clock::now() - start;
    }, asio::detached);
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_TRUE(co_await l.dropped());
    co_await pause(20ms);
    EXPECT_GE(first_took, 190ms);
    EXPECT_LT(first_took, 1500ms);
    EXPECT_GE(second_took, first_took);  // it ended with the first, not after its own 3 s
    EXPECT_LT(second_took, 2000ms);
  });
}
