// Reading on the connection, against a raw socket playing the bridge server: whole
// messages from frames however they arrive, the read limit, protocol errors, the peer's
// close, and a read whose context ends.

#include "support/loopback_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::bytes;
using test::close_frame;
using test::code_of;
using test::loopback_link;
using test::pause;
using test::reason_of;
using test::sent_frame;
using test::server_frame;
using test::to_bytes;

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

    // The rest of the frame cut short comes with two more behind it: the read that
    // completes it takes them too, so they are buffered whole when it returns.
    bytes rest(cut.begin() + 6, cut.end());
    for (const bytes& f : {server_frame(0x82, to_bytes("five")), server_frame(0x82, to_bytes("six"))})
      rest.insert(rest.end(), f.begin(), f.end());
    co_await l.send(rest);
    co_await pause(20ms);  // all of it in the socket before the read
    auto [m4, e4] = co_await l.c->read(context::background());
    EXPECT_FALSE(e4);
    EXPECT_EQ(m4.data, to_bytes("four, in two pieces"));
    auto m5 = l.c->read_buffered(context::background());
    auto m6 = l.c->read_buffered(context::background());
    EXPECT_TRUE(m5 && m5->data == to_bytes("five")) << "the frames behind it waited for another read";
    EXPECT_TRUE(m6 && m6->data == to_bytes("six"));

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

TEST(ConnRead, FramesThatComeAFewAtATimeAreTakenByOneRead)
{
  // A bridge echoing a client's batch sends its frames a few at a time, more than a
  // buffer sized for one of them holds. Once the connection has seen one such burst, each
  // later burst is taken by one read: read() and read_buffered() hand over all of it
  // before the reader has to wait again, so the pump sends it to the game in one batch.
  struct burst_case {
    size_t payload, frames;
  };
  const burst_case cases[] = {
    {64, 12},   // past the small buffer
    {300, 3},   // past the small buffer, frames larger than half of it
    {1200, 4},  // past a buffer sized for one frame
  };
  constexpr int bursts = 4;
  for (const auto& k : cases) {
    // All the bursts within one turn's work, past which a reader stops a batch on purpose
    // to let other work run (two calls on the socket a burst at most).
    ASSERT_LT(bursts * (k.frames * (ws::frame_work + k.payload) + 2 * ws::read_call_work), ws::turn_work);
    const bytes frame = server_frame(0x82, bytes(k.payload, 7));
    bytes burst;
    for (size_t i = 0; i < k.frames; ++i)
      burst.insert(burst.end(), frame.begin(), frame.end());

    loopback_link l;
    std::vector<size_t> taken_at_once;
    l.run([&]() -> asio::awaitable<void> {
      for (int b = 0; b < bursts; ++b) {
        co_await l.send(burst);
        co_await pause(20ms);  // the whole burst in the socket before the read
        for (size_t taken = 0; taken < k.frames;) {
          auto [m, err] = co_await l.c->read(context::background());
          EXPECT_FALSE(err) << err.text();
          if (err)
            co_return;
          size_t run = 1;
          while (l.c->read_buffered(context::background()))
            ++run;
          if (taken == 0)
            taken_at_once.push_back(run);
          taken += run;
        }
      }
    });
    ASSERT_EQ(taken_at_once.size(), size_t{bursts}) << k.payload << " B";
    for (size_t b = 1; b < taken_at_once.size(); ++b)
      EXPECT_EQ(taken_at_once[b], k.frames) << k.payload << " B, burst " << b << " was taken in parts";
  }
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
