// The connection's reader fed raw bytes as if from the bridge server. Every read ends in a
// whole message within the limit or a clean failure; nothing reads past a buffer.

#include "websocket/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr uint64_t limit = 65536;

// A connected pair of Unix stream sockets stands in for the TCP connection: it reads and
// writes the same way, and it leaves no TIME_WAIT behind, so a long run cannot use up the
// loopback's ephemeral ports.
struct socket_pair {
  tcp::socket client, peer;
};

socket_pair make_pair(asio::io_context& io)
{
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  socket_pair p{tcp::socket(io), tcp::socket(io)};
  p.client.assign(tcp::v4(), a.release());
  p.peer.assign(tcp::v4(), b.release());
  return p;
}

asio::awaitable<void> drain(tcp::socket& s)
{
  std::array<uint8_t, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static asio::io_context io;
  auto [client, peer] = make_pair(io);
  boost::system::error_code ec;
  asio::write(peer, asio::buffer(data, size), ec);
  peer.shutdown(tcp::socket::shutdown_send, ec);
  // The reader's answers (pongs, close frames) are read as a bridge would: a full socket
  // would drop the connection and leave the rest of the input unread.
  asio::co_spawn(io, drain(peer), asio::detached);

  ws::link_timings fast;
  fast.control = fast.close_write = fast.close_wait = std::chrono::milliseconds(20);
  auto c = std::make_unique<ws::conn>(std::make_unique<ws::transport>(std::move(client)), fast);
  c->set_read_limit(limit);
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      auto [m, err] = co_await c->read(context::background());
      if (err)
        break;
      if (m.data.size() > limit)
        std::abort();
    }
    co_await c->close(1000, "");
    done = true;
  }, asio::detached);
  io.restart();
  while (!done && io.run_one_for(std::chrono::seconds(2))) {
  }
  if (!done)
    std::abort();  // a read that neither delivers nor fails
  c.reset();
  peer.close(ec);
  io.restart();
  io.poll();
  return 0;
}
