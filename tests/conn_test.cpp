// The connection on the wire, against a raw socket playing the bridge server: framing, the
// read limit, control frames, protocol errors, pings, closing and contexts.

#include "support/loopback_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <set>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::bytes;
using test::close_frame;
using test::loopback_link;
using test::sent_frame;
using test::server_frame;
using test::to_bytes;

namespace {

std::string reason_of(const sent_frame& f)
{
  return f.payload.size() < 2 ? "" : std::string(f.payload.begin() + 2, f.payload.end());
}

uint16_t code_of(const sent_frame& f)
{
  return f.payload.size() < 2 ? 0 : static_cast<uint16_t>(f.payload[0] << 8 | f.payload[1]);
}

asio::awaitable<void> pause(std::chrono::milliseconds d)
{
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits, up to a generous bound, for a flag another coroutine sets: a loaded machine (or a
// sanitizer build) may take a while, and only the outcome matters here.
asio::awaitable<void> until(const bool& flag)
{
  for (int i = 0; i < 200 && !flag; ++i)
    co_await pause(10ms);
}

}  // namespace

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

TEST(ConnRead, BufferedMessagesAreTakenWithoutWaitingOnlyInThePlainCase)
{
  // Behind the first message: two whole ones, then one cut short. read_buffered takes the
  // two and leaves the third (and anything not a single whole data frame) to read().
  loopback_link l;
  l.c->set_read_limit(1000);
  l.run([&]() -> asio::awaitable<void> {
    bytes stream;
    for (const bytes& f : {server_frame(0x82, to_bytes("one")), server_frame(0x81, to_bytes("two")),
                           server_frame(0x82, to_bytes("three"))})
      stream.insert(stream.end(), f.begin(), f.end());
    bytes cut = server_frame(0x82, to_bytes("four, in two pieces"));
    stream.insert(stream.end(), cut.begin(), cut.begin() + 6);
    co_await l.send(stream);

    auto [m1, e1] = co_await l.c->read(context::background());
    EXPECT_FALSE(e1);
    EXPECT_EQ(m1.data, to_bytes("one"));
    auto m2 = l.c->read_buffered(context::background());
    auto m3 = l.c->read_buffered(context::background());
    EXPECT_TRUE(m2 && m2->type == ws::kind::text && m2->data == to_bytes("two"));
    EXPECT_TRUE(m3 && m3->type == ws::kind::binary && m3->data == to_bytes("three"));
    EXPECT_FALSE(l.c->read_buffered(context::background())) << "a frame cut short";

    co_await l.send(bytes(cut.begin() + 6, cut.end()));
    auto [m4, e4] = co_await l.c->read(context::background());
    EXPECT_FALSE(e4);
    EXPECT_EQ(m4.data, to_bytes("four, in two pieces"));

    // Fragments, control frames and frames over the limit are read()'s, whole in the buffer
    // or not.
    for (const bytes& f : {server_frame(0x02, to_bytes("frag")), server_frame(0x89, to_bytes("ping")),
                           server_frame(0x82, bytes(1001, 1))}) {
      co_await l.send(server_frame(0x82, to_bytes("lead")));
      co_await l.send(f);
      auto [lead, el] = co_await l.c->read(context::background());
      EXPECT_EQ(lead.data, to_bytes("lead"));
      EXPECT_FALSE(l.c->read_buffered(context::background())) << "first byte " << int(f[0]);
      if (f[0] == 0x02) {
        co_await l.send(server_frame(0x80, to_bytes("ment")));
        auto [whole, ew] = co_await l.c->read(context::background());
        EXPECT_EQ(whole.data, to_bytes("fragment"));
      } else if (f[0] == 0x89) {
        co_await l.send(server_frame(0x82, to_bytes("x")));
        auto [x, ex] = co_await l.c->read(context::background());
        EXPECT_EQ(x.data, to_bytes("x"));
        EXPECT_EQ((co_await l.next_frame()).first, 0x8a);
      } else {
        auto [over, eo] = co_await l.c->read(context::background());
        EXPECT_TRUE(eo) << "over the limit";
      }
    }
  });
}

TEST(ConnRead, WholeMessagesFromOneOrSeveralFrames)
{
  loopback_link l;
  l.c->set_read_limit(65536);
  l.run([&]() -> asio::awaitable<void> {
    bytes big(65536, 0xab);
    co_await l.send(server_frame(0x82, big));
    auto [m1, e1] = co_await l.c->read(context::background());
    EXPECT_FALSE(e1) << e1.text();
    EXPECT_EQ(m1.data, big);

    // A fragmented text message with a ping between its frames.
    co_await l.send(server_frame(0x01, to_bytes("hel")));
    co_await l.send(server_frame(0x89, to_bytes("abc")));
    co_await l.send(server_frame(0x80, to_bytes("lo")));
    auto [m2, e2] = co_await l.c->read(context::background());
    EXPECT_FALSE(e2) << e2.text();
    EXPECT_EQ(m2.type, ws::kind::text);
    EXPECT_EQ(m2.data, to_bytes("hello"));
    sent_frame pong = co_await l.next_frame();
    EXPECT_EQ(pong.first, 0x8a);
    EXPECT_EQ(pong.payload, to_bytes("abc"));

    co_await l.send(server_frame(0x82, {}));
    auto [m3, e3] = co_await l.c->read(context::background());
    EXPECT_FALSE(e3);
    EXPECT_EQ(m3.type, ws::kind::binary);
    EXPECT_TRUE(m3.data.empty());
  });
}

TEST(ConnRead, FramesOfEverySizeWhetherTheyArriveTogetherOrInPieces)
{
  // Sizes on both sides of the receive buffer's small and burst sizes and of the length
  // forms, as one stream of frames.
  const std::vector<size_t> sizes{0, 1, 125, 126, 497, 498, 499, 500, 510, 511, 512, 4082,
                                  4083, 4095, 4096, 4097, 20000, 65535, 65536, 2, 1200, 64};
  std::vector<bytes> expected;
  bytes stream;
  for (size_t k = 0; k < sizes.size(); ++k) {
    bytes payload(sizes[k]);
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<uint8_t>(i * 13 + k);
    bytes frame = server_frame(0x82, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
    expected.push_back(std::move(payload));
  }
  // How many bytes the k-th piece of the stream has: all at once, pieces of uneven sizes
  // that split headers and payloads anywhere, or single bytes for the first 300.
  struct delivery {
    const char* name;
    size_t (*piece)(size_t k);
  };
  const delivery deliveries[] = {
    {"together", [](size_t) { return size_t{1} << 30; }},
    {"uneven_pieces", [](size_t k) { return 1 + k * 389 % 7000; }},
    {"single_bytes_first", [](size_t k) { return k < 300 ? size_t{1} : size_t{997}; }},
  };
  for (const auto& d : deliveries) {
    loopback_link l;
    l.c->set_read_limit(65536);
    size_t read = 0;
    l.run([&]() -> asio::awaitable<void> {
      asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
        for (size_t at = 0, k = 0; at < stream.size(); ++k) {
          size_t n = std::min(stream.size() - at, d.piece(k));
          co_await l.send(bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
          at += n;
          if (k % 16 == 15)
            co_await pause(1ms);  // so that reads also find the buffer empty
        }
      }, asio::detached);
      for (; read < expected.size(); ++read) {
        auto [m, err] = co_await l.c->read(context::background());
        EXPECT_FALSE(err) << d.name << ", frame " << read << ": " << err.text();
        if (err)
          co_return;
        EXPECT_EQ(m.data, expected[read]) << d.name << ", frame " << read << " of " << sizes[read] << " bytes";
      }
    });
    EXPECT_EQ(read, expected.size()) << d.name;
  }
}

TEST(ConnRead, OverTheLimitClosesWith1009)
{
  loopback_link l;
  l.c->set_read_limit(65536);
  l.run([&]() -> asio::awaitable<void> {
    // Split so that the limit is passed in the second frame.
    co_await l.send(server_frame(0x02, bytes(60000, 1)));
    co_await l.send(server_frame(0x80, bytes(5537, 1)));
    auto [m, err] = co_await l.c->read(context::background());
    EXPECT_EQ(err.text(), "read limited at 65537 bytes");
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(f.opcode(), 8);
    EXPECT_EQ(code_of(f), 1009);
    EXPECT_EQ(reason_of(f), "read limited at 65537 bytes");

    // The closure after it writes no second close frame and waits for the peer's.
    co_await l.send(close_frame(1009, ""));
    co_await l.c->close(1000, "");
    EXPECT_TRUE(co_await l.dropped());
  });
}

TEST(ConnRead, ProtocolErrorsAreClosedWith1002)
{
  uint8_t key[4] = {1, 2, 3, 4};
  struct bad {
    const char* name;
    bytes wire;
    std::string reason;
  };
  const bad cases[] = {
      {"rsv1", server_frame(0xc2, to_bytes("x")), "received header with unexpected rsv bits set: true:false:false"},
      {"rsv2+3", server_frame(0xb2, to_bytes("x")), "received header with unexpected rsv bits set: false:true:true"},
      {"opcode 3", server_frame(0x83, {}), "received unknown opcode opcode(3)"},
      {"opcode 11", server_frame(0x8b, {}), "received unknown opcode opcode(11)"},
      {"long ping", server_frame(0x89, bytes(126, 0)), "received control frame payload with invalid length: 126"},
      {"fragmented ping", server_frame(0x09, {}), "received fragmented control frame"},
      {"one-byte close", server_frame(0x88, {0x41}),
       "received invalid close payload: close payload \"A\" too small, cannot even contain the 2 byte status code"},
      {"close 1005", close_frame(1005, ""), "received invalid close payload: invalid status code StatusNoStatusRcvd"},
      {"close 1015", close_frame(1015, ""), "received invalid close payload: invalid status code StatusTLSHandshake"},
      {"close 999", close_frame(999, ""), "received invalid close payload: invalid status code StatusCode(999)"},
      {"lone continuation", server_frame(0x80, to_bytes("x")), "received continuation frame without text or binary frame"},
      {"new message mid-way", [] {
         bytes b = server_frame(0x02, to_bytes("a"));
         bytes c = server_frame(0x82, to_bytes("b"));
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(), "received new data message without finishing the previous message"},
      {"masked data", server_frame(0x82, to_bytes("x"), key), "received masked data frame from server"},
  };
  for (const auto& c : cases) {
    loopback_link l;
    l.run([&]() -> asio::awaitable<void> {
      co_await l.send(c.wire);
      auto [m, err] = co_await l.c->read(context::background());
      EXPECT_EQ(err.text(), c.reason) << c.name;
      sent_frame f = co_await l.next_frame();
      EXPECT_EQ(f.opcode(), 8) << c.name;
      EXPECT_EQ(code_of(f), 1002) << c.name;
      EXPECT_EQ(reason_of(f), c.reason) << c.name;
    });
  }
}

TEST(ConnRead, RefusedFramesPayloadIsSkippedToFindThePeersClose)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    // The refused frame's payload looks like a frame header; the closure must not read it so.
    const bytes looks_like_close{0x88, 0x02, 0x03, 0xe9};  // a close with 1001
    co_await l.send(server_frame(0xc2, looks_like_close));
    auto [m, err] = co_await l.c->read(context::background());
    EXPECT_TRUE(err);
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(code_of(f), 1002);
    co_await l.send(close_frame(1000, ""));
    error closed = co_await l.c->close(1000, "");
    EXPECT_FALSE(closed) << closed.text();  // the real close, with 1000
  });
}

TEST(ConnRead, OverTheLimitWaitsForTheByteThatPassesIt)
{
  loopback_link l;
  l.c->set_read_limit(100);
  l.run([&]() -> asio::awaitable<void> {
    bool failed = false;
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      failed = static_cast<bool>((co_await l.c->read(context::background())).err);
    }, asio::detached);
    bytes frame = server_frame(0x82, bytes(500, 7));
    co_await l.send(bytes(frame.begin(), frame.begin() + 4 + 100));  // the head and 100 bytes
    co_await pause(50ms);
    EXPECT_FALSE(failed);  // 100 bytes are within the limit
    co_await l.send(bytes(frame.begin() + 4 + 100, frame.begin() + 4 + 101));
    sent_frame f = co_await l.next_frame();
    EXPECT_EQ(code_of(f), 1009);
    EXPECT_EQ(reason_of(f), "read limited at 101 bytes");
    EXPECT_TRUE(failed);
  });
}

TEST(ConnRead, PeerCloseIsEchoedThenTheTransportCloses)
{
  struct echo {
    bytes from_peer;
    bytes expected_payload;
  };
  bytes with_reason = close_frame(1000, "bye");
  const echo cases[] = {
      {with_reason, bytes(with_reason.begin() + 2, with_reason.end())},
      {server_frame(0x88, {}), {}},
      {close_frame(4000, "app"), bytes{0x0f, 0xa0, 'a', 'p', 'p'}},
  };
  for (const auto& c : cases) {
    loopback_link l;
    l.run([&]() -> asio::awaitable<void> {
      co_await l.send(c.from_peer);
      auto [m, err] = co_await l.c->read(context::background());
      EXPECT_TRUE(err);
      sent_frame f = co_await l.next_frame();
      EXPECT_EQ(f.first, 0x88);
      EXPECT_EQ(f.payload, c.expected_payload);
      EXPECT_TRUE(co_await l.dropped());
      // The teardown's closure then writes nothing more.
      co_await l.c->close(1000, "");
      EXPECT_TRUE(l.c->is_closed());
    });
  }
}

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

TEST(ConnContext, EndDuringReadDropsTheTransportWithoutCloseFrame)
{
  loopback_link l;
  l.run([&]() -> asio::awaitable<void> {
    auto ctx = context::background().with_cancel();
    error read_err;
    asio::co_spawn(l.io, [&]() -> asio::awaitable<void> {
      read_err = (co_await l.c->read(ctx)).err;
    }, asio::detached);
    co_await pause(20ms);
    ctx.cancel();
    EXPECT_TRUE(co_await l.dropped());  // no close frame came before the end
    EXPECT_EQ(read_err.text(), "context canceled");
    // Every later operation fails at once, and the closure writes nothing.
    EXPECT_TRUE(co_await l.c->write(context::background(), ws::kind::binary, to_bytes("x")));
    EXPECT_FALSE(co_await l.c->close(1000, ""));
  });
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
