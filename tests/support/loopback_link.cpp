/*
 * Wires a ws::conn to a raw loopback socket, so that a test plays the server and sees the client's
 * exact bytes. The constructor gives one end of a TCP pair to the connection and keeps the other
 * as `peer`. Scenarios run as coroutines through run(): they build bytes with server_frame or
 * close_frame, pass them to send, and read the client's answers with next_frame or dropped. Both
 * ends share one io_context, which moves on only while run() or the destructor drives it.
 */
#include "support/loopback_link.hpp"

#include "support/helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace test {

bytes to_bytes(std::string_view s)
{
  return bytes(s.begin(), s.end());
}

uint16_t code_of(const sent_frame& f)
{
  // The code is big-endian: payload bytes 0x03 0xe8 give 1000.
  return f.payload.size() < 2 ? 0 : static_cast<uint16_t>(f.payload[0] << 8 | f.payload[1]);
}

std::string reason_of(const sent_frame& f)
{
  return f.payload.size() < 2 ? "" : std::string(f.payload.begin() + 2, f.payload.end());
}

// A non-null `key` must point to four bytes, which go into the header and mask the payload.
bytes server_frame(uint8_t first, const bytes& payload, const uint8_t* key)
{
  bytes f{first};
  uint8_t mask_bit = key ? 0x80 : 0;
  // The shortest length form that fits is used: 125 bytes fit the second byte itself, 300 become
  // 126, 0x01, 0x2c, and 65536 takes 127 and eight bytes.
  if (payload.size() <= 125) {
    f.push_back(static_cast<uint8_t>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(mask_bit | 126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    f.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<uint8_t>(uint64_t(payload.size()) >> (8 * i)));
  }
  // The payload's first index, worked out before the key is inserted: 6 for a masked payload of 5
  // bytes, after two header bytes and the key.
  size_t at = f.size() + (key ? 4 : 0);
  if (key)
    f.insert(f.end(), key, key + 4);
  f.insert(f.end(), payload.begin(), payload.end());
  if (key)
    for (size_t i = 0; i < payload.size(); ++i)
      f[at + i] ^= key[i % 4];
  return f;
}

bytes close_frame(uint16_t code, std::string_view reason)
{
  bytes p{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  p.insert(p.end(), reason.begin(), reason.end());
  return server_frame(0x88, p);
}

asio::awaitable<void> pause(std::chrono::milliseconds d)
{
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> until(const bool& flag)
{
  // At least two seconds in all when the flag stays false. It then returns just the same, so the
  // caller must check the flag itself.
  for (int i = 0; i < 200 && !flag; ++i)
    co_await pause(10ms);
}

ws::link_timings loopback_link::fast_timings()
{
  ws::link_timings t;
  t.control = 200ms;
  t.close_write = 200ms;
  t.close_wait = 200ms;
  t.second_close = 600ms;
  t.ping_write = 200ms;
  return t;
}

loopback_link::loopback_link(ws::link_timings t)
{
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  // Connecting before accepting works on one thread, because the system finishes the handshake for
  // a listening socket and queues the connection.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  c = std::make_unique<ws::conn>(std::make_unique<ws::transport>(std::move(client)), t);
}

loopback_link::~loopback_link()
{
  // Closing the peer gives the client's pending reads an end. The context may have been stopped by
  // run(), hence the restart; run_for returns early once no work is left.
  boost::system::error_code ignored;
  peer.close(ignored);
  io.restart();
  io.run_for(2s);
}

void loopback_link::run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit)
{
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  }, [&](std::exception_ptr e) {
    failure = e;
    io.stop();  // coroutines left on the connection are ended by the destructor
  });
  io.run_for(limit);
  if (failure)
    std::rethrow_exception(failure);
  // A failed ASSERT returns from here, which skips the restart below; the destructor makes its
  // own.
  ASSERT_TRUE(finished) << "the scenario did not finish in time";
  // Without this a stopped context would make the next run() return at once.
  io.restart();
}

asio::awaitable<void> loopback_link::send(const bytes& b)
{
  co_await asio::async_write(peer, asio::buffer(b), asio::use_awaitable);
}

asio::awaitable<sent_frame> loopback_link::next_frame()
{
  sent_frame f;
  uint8_t head[2];
  auto [ec, n] = co_await asio::async_read(peer, asio::buffer(head), with_error);
  if (ec) {
    f.first = 0xff;
    co_return f;
  }
  f.first = head[0];
  f.masked = head[1] & 0x80;
  uint64_t len = head[1] & 0x7f;
  size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  // Room for the longest rest of a header: eight length bytes and four of key.
  uint8_t more[12];
  co_await asio::async_read(peer, asio::buffer(more, ext + (f.masked ? 4 : 0)), with_error);
  if (ext) {
    len = 0;
    for (size_t i = 0; i < ext; ++i)
      len = len << 8 | more[i];
  }
  f.payload.resize(static_cast<size_t>(len));
  co_await asio::async_read(peer, asio::buffer(f.payload), with_error);
  // The key follows the extended length, so it starts at more[ext].
  if (f.masked)
    for (size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] ^= more[ext + i % 4];
  f.wire_size = 2 + ext + (f.masked ? 4 : 0) + f.payload.size();
  co_return f;
}

asio::awaitable<bool> loopback_link::dropped()
{
  uint8_t b;
  // Data still arriving counts as not dropped, and its first byte is consumed. There is no timeout
  // here; the limit given to run() bounds the wait.
  auto [ec, n] = co_await peer.async_read_some(asio::buffer(&b, 1), with_error);
  co_return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

}  // namespace test
