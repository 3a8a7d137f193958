// Writing on the connection, against a raw socket playing the bridge server: framing and
// masking, corked writes, frames that fill the socket, and a write whose deadline passes.

#include "support/loopback_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <set>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::bytes;
using test::loopback_link;
using test::pause;
using test::sent_frame;
using test::server_frame;
using test::to_bytes;
using test::until;

TEST(ConnWrite, OneMaskedFrameInTheShortestLengthForm)
{
  struct sample {
    size_t size;
    size_t header;
  };
  for (auto [size, header] : {sample{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}}) {
    loopback_link l;
    l.run([&]() -> asio::awaitable<void> {
      bytes payload(size);
      for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
      bytes expected = payload;
      auto err = co_await l.c->write(context::background(), ws::kind::binary, std::move(payload));
      EXPECT_FALSE(err) << err.text();
      sent_frame f = co_await l.next_frame();
      EXPECT_EQ(f.first, 0x82) << size;
      EXPECT_TRUE(f.masked);
      EXPECT_EQ(f.wire_size, header + size);
      EXPECT_EQ(f.payload, expected);
    });
  }
}

TEST(ConnWrite, FreshMaskingKeyPerFrame)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    // Equal payloads masked with equal keys would look alike on the wire.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      co_await l.c->write(context::background(), ws::kind::binary, bytes(16, 0));
      uint8_t raw[22];
      co_await asio::async_read(l.peer, asio::buffer(raw), asio::use_awaitable);
      seen.insert(std::string(raw + 2, raw + 6));
    }
    EXPECT_GT(seen.size(), 6u);
  });
}

TEST(ConnWrite, CorkedFramesWaitForUncorkAndLeaveWholeAndInOrder)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    l.c->cork();
    for (int i = 0; i < 5; ++i)
      EXPECT_FALSE(co_await l.c->write(context::background(), ws::kind::binary, bytes(100 + i, uint8_t(i))));
    // Nothing is on the wire yet.
    l.peer.non_blocking(true);
    uint8_t probe;
    boost::system::error_code ec;
    l.peer.read_some(asio::buffer(&probe, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    l.peer.non_blocking(false);

    EXPECT_FALSE(co_await l.c->uncork(context::background()));
    for (int i = 0; i < 5; ++i) {
      sent_frame f = co_await l.next_frame();
      EXPECT_EQ(f.first, 0x82);
      EXPECT_TRUE(f.masked);
      EXPECT_EQ(f.payload, bytes(100 + i, uint8_t(i)));
    }
    // Uncorked, a write goes at once; an uncork with nothing corked writes nothing.
    EXPECT_FALSE(co_await l.c->uncork(context::background()));
    EXPECT_FALSE(co_await l.c->write(context::background(), ws::kind::binary, to_bytes("after")));
    EXPECT_EQ((co_await l.next_frame()).payload, to_bytes("after"));
  });
}

// The relay's way of corking: frames taken without a coroutine, beside write()'s, and sent
// at once when the socket takes them all.
TEST(ConnWrite, FramesCorkedWithoutACoroutineLeaveWithTheOthersInOrder)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(l.c->write_corked(ws::kind::binary, to_bytes("not corked"))) << "taken while not corked";
    l.c->cork();
    EXPECT_TRUE(l.c->write_corked(ws::kind::binary, to_bytes("one")));
    EXPECT_FALSE(co_await l.c->write(context::background(), ws::kind::binary, to_bytes("two")));
    EXPECT_TRUE(l.c->write_corked(ws::kind::text, to_bytes("three")));
    std::optional<error> err = l.c->uncork_now();
    EXPECT_TRUE(err.has_value()) << "three small frames fit in the socket at once";
    EXPECT_FALSE(err.value_or(error("no result"))) << err.value_or(error("no result")).text();
    EXPECT_TRUE(l.c->take_unsent().empty());
    for (auto [first, text] : {std::pair{0x82, "one"}, {0x82, "two"}, {0x81, "three"}}) {
      sent_frame f = co_await l.next_frame();
      EXPECT_EQ(f.first, first) << text;
      EXPECT_TRUE(f.masked);
      EXPECT_EQ(f.payload, to_bytes(text));
    }
    EXPECT_FALSE(l.c->write_corked(ws::kind::binary, to_bytes("after"))) << "uncorked";
  });
}

// The peer is gone before the corked frames go out: every one of them comes back.
TEST(ConnWrite, CorkedFramesComeBackWhenTheWriteAtOnceFails)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    l.peer.set_option(asio::socket_base::linger(true, 0));
    l.peer.close();  // a reset
    co_await pause(50ms);
    l.c->cork();
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(l.c->write_corked(ws::kind::binary, bytes(10, uint8_t(i))));
    std::optional<error> err = l.c->uncork_now();
    EXPECT_TRUE(err.has_value() && *err) << "a write to a reset connection succeeded";
    std::vector<bytes> given_back = l.c->take_unsent();
    EXPECT_EQ(given_back, (std::vector<bytes>{bytes(10, 0), bytes(10, 1), bytes(10, 2)}));
  });
}

// The session ended while part of its cork was on the wire: the frame cut short must not
// be followed by anything, so the connection drops, and what never left comes back.
TEST(ConnWrite, CorkLeftHalfSentByAnEndedWriteDropsTheConnection)
{
  constexpr int frames = 400;  // 8 MB: more than the two sockets' buffers hold
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    l.c->cork();
    for (int i = 0; i < frames; ++i)
      EXPECT_TRUE(l.c->write_corked(ws::kind::binary, bytes(20000, uint8_t(i))));
    EXPECT_FALSE(l.c->uncork_now().has_value()) << "the socket took 8 MB at once";
    context ended = context::background().with_cancel();
    ended.cancel();
    EXPECT_TRUE(co_await l.c->uncork(ended));
    EXPECT_TRUE(l.c->is_closed());
    std::vector<bytes> given_back = l.c->take_unsent();
    EXPECT_FALSE(given_back.empty());
    EXPECT_LT(given_back.size(), static_cast<size_t>(frames)) << "frames that left were given back";
    EXPECT_EQ(given_back.back(), bytes(20000, uint8_t(frames - 1)));
  }, 20s);
}

// A corked write that the peer stops taking fails at its deadline. The frames none of
// whose bytes left come back as the payloads they carried, in order; with those the peer
// got whole, they account for every frame but the one cut short. The same holds when a
// write at once (the relay's first try) got part of them out before the waiting write.
TEST(ConnWrite, CorkedFramesThatNeverLeftAreGivenBackWhenTheWriteFails)
{
  constexpr int frames = 400;  // 8 MB: more than the two sockets' buffers hold
  for (bool at_once_first : {false, true}) {
    SCOPED_TRACE(at_once_first ? "after a write at once" : "waiting write alone");
    loopback_link l;
    l.run([&]() -> asio::awaitable<void> {
      auto payload = [](int i) { return bytes(20000, uint8_t(i)); };
      l.c->cork();
      for (int i = 0; i < frames; ++i)
        EXPECT_FALSE(co_await l.c->write(context::background(), ws::kind::binary, payload(i)));
      if (at_once_first) {
        EXPECT_FALSE(l.c->uncork_now().has_value()) << "the socket took 8 MB at once";
      }
      auto deadline = context::background().with_deadline(co_await asio::this_coro::executor, 200ms);
      auto err = co_await l.c->uncork(deadline);
      EXPECT_EQ(err.text(), "context deadline exceeded");
      std::vector<bytes> unsent = l.c->take_unsent();
      EXPECT_TRUE(l.c->take_unsent().empty()) << "taken once";

      // The frames the peer gets whole, in order; the one cut short never completes.
      int whole = 0;
      for (;;) {
        asio::steady_timer quiet(co_await asio::this_coro::executor, 1s);
        auto next = co_await (l.next_frame() || quiet.async_wait(asio::use_awaitable));
        if (next.index() != 0 || std::get<0>(next).payload != payload(whole))
          break;
        ++whole;
      }
      EXPECT_FALSE(unsent.empty()) << "the write did not block";
      int lost = frames - whole - static_cast<int>(unsent.size());
      EXPECT_TRUE(lost == 0 || lost == 1) << whole << " whole, " << unsent.size() << " given back";
      for (size_t k = 0; k < unsent.size(); ++k)
        EXPECT_EQ(unsent[k], payload(frames - static_cast<int>(unsent.size()) + static_cast<int>(k))) << k;
    }, 20s);
  }
}

TEST(ConnWrite, PongWrittenWhileCorkedFollowsTheCorkedFrames)
{
  // A ping read while datagrams sit corked: its pong goes out behind them, not before.
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    l.c->cork();
    EXPECT_FALSE(co_await l.c->write(context::background(), ws::kind::binary, to_bytes("first")));
    co_await l.send(server_frame(0x89, to_bytes("p")));
    co_await l.send(server_frame(0x82, to_bytes("m")));
    auto [m, err] = co_await l.c->read(context::background());
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(co_await l.c->write(context::background(), ws::kind::binary, to_bytes("second")));
    EXPECT_FALSE(co_await l.c->uncork(context::background()));

    sent_frame f1 = co_await l.next_frame();
    sent_frame f2 = co_await l.next_frame();
    sent_frame f3 = co_await l.next_frame();
    EXPECT_EQ(f1.payload, to_bytes("first"));
    EXPECT_EQ(f2.first, 0x8a);
    EXPECT_EQ(f2.payload, to_bytes("p"));
    EXPECT_EQ(f3.payload, to_bytes("second"));
  });
}

TEST(ConnWrite, FramesThatFillTheSocketGoOutWholeOnceThePeerReads)
{
  loopback_link l;
  constexpr int frames = 96;  // 6 MiB: more than the socket buffers hold
  l.run([&]() -> asio::awaitable<void> {
    bool done = false;
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < frames; ++k) {
        auto err = co_await l.c->write(context::background(), ws::kind::binary, bytes(65536, static_cast<uint8_t>(k)));
        EXPECT_FALSE(err) << "frame " << k << ": " << err.text();
      }
      done = true;
    }, asio::detached);
    co_await pause(100ms);
    EXPECT_FALSE(done) << "the socket took everything: the test shows nothing";
    for (int k = 0; k < frames; ++k) {
      sent_frame f = co_await l.next_frame();
      EXPECT_EQ(f.payload, bytes(65536, static_cast<uint8_t>(k))) << "frame " << k;
      if (f.payload.size() != 65536)
        co_return;
    }
    co_await until(done);
    EXPECT_TRUE(done);
  }, std::chrono::milliseconds(20000));
}

TEST(ConnContext, WriteThatCannotFinishEndsWithItsDeadlineAndDropsTheTransport)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    // The peer reads nothing: sooner or later a frame finds the socket full, and only
    // then does its deadline matter.
    auto ex = co_await asio::this_coro::executor;
    error err;
    int written = 0;
    auto start = std::chrono::steady_clock::now();
    for (; written < 2000 && !err; ++written) {
      auto deadline = context::background().with_deadline(ex, 100ms);
      start = std::chrono::steady_clock::now();
      err = co_await l.c->write(deadline, ws::kind::binary, bytes(65536, 0x5a));
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.text(), "context deadline exceeded") << "after " << written << " frames";
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_TRUE(l.c->is_closed());
  });
}
