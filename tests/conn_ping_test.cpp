// Control frames on the connection, against a raw socket playing the bridge server: the
// peer's pings answered, in order and without holding up other work, and our own pings
// answered only by their pong.

#include "support/loopback_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::bytes;
using test::loopback_link;
using test::pause;
using test::sent_frame;
using test::server_frame;
using test::to_bytes;
using test::until;

TEST(ConnControl, MaskedPingIsUnmaskedAndAnswered)
{
  loopback_link l;
  uint8_t key[4] = {9, 8, 7, 6};
  l.run([&]() -> asio::awaitable<void> {
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      co_await l.c->read(context::background());
    }, asio::detached);
    co_await l.send(server_frame(0x89, to_bytes("xyz"), key));
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(f.first, 0x8a);
    EXPECT_EQ(f.payload, to_bytes("xyz"));
  });
}

TEST(ConnControl, AFloodOfControlFramesLetsOtherWorkRunAsItIsRead)
{
  // 20,000 unsolicited pongs, then the message the read returns. While the read works
  // through them, a bystander asks for a turn again and again: it must get one at least
  // every 64 frames or so, not only when the reader runs out of buffered bytes.
  constexpr size_t flood = 20000;
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    bytes stream;
    for (size_t k = 0; k < flood; ++k) {
      bytes pong = server_frame(0x8a, to_bytes("x"));
      stream.insert(stream.end(), pong.begin(), pong.end());
    }
    bytes last = server_frame(0x82, to_bytes("after the flood"));
    stream.insert(stream.end(), last.begin(), last.end());
    co_await l.send(stream);

    size_t turns = 0;
    bool reading = true;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (reading) {
        ++turns;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }, asio::detached);
    auto [m, err] = co_await l.c->read(context::background());
    reading = false;
    co_await asio::post(ex, asio::use_awaitable);  // the bystander sees it and ends
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(m.data, to_bytes("after the flood"));
    EXPECT_GE(turns, flood / 100) << "the reader held the thread for long stretches";
  });
}

TEST(ConnControl, PongIsNotOvertakenByWritesThatCameAfterIt)
{
  // The writer starts each frame the moment the last one is out, as the receive loop does
  // with datagrams already queued; the pong, waiting since the frame in progress began,
  // must still go out right after that frame. Its time limit is generous: here only the
  // order is tested.
  auto t = loopback_link::fast_timings();
  t.control = 5s;
  loopback_link l(t);
  constexpr int frames = 96;  // 6 MiB: more than the socket buffers hold
  l.run([&]() -> asio::awaitable<void> {
    auto reader = context::background().with_cancel();
    asio::co_spawn(l.io, [&l, reader]() -> asio::awaitable<void> {
      while (!(co_await l.c->read(reader)).err) {
      }
    }, asio::detached);
    int written = 0;
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < frames; ++k) {
        if (auto err = co_await l.c->write(context::background(), ws::kind::binary, bytes(65536, static_cast<uint8_t>(k))))
          co_return;
        ++written;
      }
    }, asio::detached);
    co_await pause(100ms);
    co_await l.send(server_frame(0x89, to_bytes("p")));
    co_await pause(50ms);
    int in_progress = written;
    EXPECT_LT(in_progress, frames) << "the socket took everything: the test shows nothing";

    int data_before_pong = 0;
    for (;;) {
      sent_frame f = co_await l.next_frame();
      if (f.first == 0x8a) {
        EXPECT_EQ(f.payload, to_bytes("p"));
        break;
      }
      EXPECT_EQ(f.first, 0x82);
      if (f.first != 0x82)
        co_return;
      ++data_before_pong;
    }
    EXPECT_EQ(data_before_pong, in_progress + 1);
    for (int k = data_before_pong; k < frames; ++k) {
      sent_frame f = co_await l.next_frame();
      EXPECT_EQ(f.payload, bytes(65536, static_cast<uint8_t>(k))) << "frame " << k;
      if (f.payload.size() != 65536)
        co_return;
    }
    reader.cancel();
  }, std::chrono::milliseconds(20000));
}

TEST(ConnPing, NumberedAndAnsweredOnlyByTheMatchingPong)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    auto reader = context::background().with_cancel();
    // The read holds its own copy of the context: it ends after this scenario does.
    asio::co_spawn(l.io, [&l, reader]() -> asio::awaitable<void> { co_await l.c->read(reader); }, asio::detached);

    bool first_done = false;
    error first_err;
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      first_err = co_await l.c->ping(context::background());
      first_done = true;
    }, asio::detached);
    sent_frame p1 = co_await l.next_frame();
    EXPECT_EQ(p1.first, 0x89);
    EXPECT_EQ(p1.payload, to_bytes("1"));
    co_await l.send(server_frame(0x8a, to_bytes("1")));
    co_await until(first_done);
    EXPECT_TRUE(first_done);
    EXPECT_FALSE(first_err) << first_err.text();

    // A pong with another payload leaves the second ping waiting until its context ends.
    auto limit = context::background().with_deadline(l.io.get_executor(), 150ms);
    bool second_done = false;
    error second_err;
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      second_err = co_await l.c->ping(limit);
      second_done = true;
    }, asio::detached);
    sent_frame p2 = co_await l.next_frame();
    EXPECT_EQ(p2.payload, to_bytes("2"));
    co_await l.send(server_frame(0x8a, to_bytes("1")));
    co_await pause(50ms);
    EXPECT_FALSE(second_done);  // the stale pong answered nothing
    co_await until(second_done);
    EXPECT_TRUE(second_done);
    EXPECT_EQ(second_err.text(), "failed to ping: failed to wait for pong: context deadline exceeded");

    // ... and the connection stays open.
    EXPECT_FALSE(l.c->is_closed());
    EXPECT_FALSE(co_await l.c->write(context::background(), ws::kind::binary, to_bytes("on")));
    sent_frame d = co_await l.next_frame();
    EXPECT_EQ(d.payload, to_bytes("on"));
    reader.cancel();
  });
}
