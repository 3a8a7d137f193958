// The bridge's (or a proxy's) answer to a request, through the program's own reader: the
// head with any interim answers, the six checks, a redirect's Location, and the little of
// a refused body that is read. The bytes arrive through a socket in pieces whose sizes the
// input's first byte chooses, so that every split of a head or a chunk-size line is met.
// Every answer ends in a result or a failure, and nothing is read past its limits.

#include "http/answer.hpp"
#include "http/url.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// A Unix socket pair stands in for the TCP connection, leaving no TIME_WAIT behind.
std::pair<tcp::socket, tcp::socket> make_pair(asio::io_context& io)
{
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  tcp::socket client(io), peer(io);
  client.assign(tcp::v4(), a.release());
  peer.assign(tcp::v4(), b.release());
  return {std::move(client), std::move(peer)};
}

// Writes `bytes` in pieces of `piece`, letting the reader run between them, then ends.
asio::awaitable<void> send_in_pieces(tcp::socket& peer, const uint8_t* bytes, size_t size, size_t piece)
{
  for (size_t at = 0; at < size; at += piece) {
    auto [ec, n] = co_await asio::async_write(peer, asio::buffer(bytes + at, std::min(piece, size - at)), with_error);
    if (ec)
      co_return;
    co_await asio::post(peer.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> take_answer(ws::transport& t, bool& done)
{
  auto [a, err] = co_await ws::read_answer(context::background(), t);
  if (!err) {
    if (a.rest.size() > 2 * ws::answer_head_limit)
      std::abort();
    static const auto base = ws::parse_bridge_url("ws://bridge.test/brisalto");
    if (auto location = a.headers.find(boost::beast::http::field::location); location != a.headers.end())
      (void)ws::resolve_location(base.value, location->value());
    if (ws::check_answer(a.status, a.headers, "dGhlIHNhbXBsZSBub25jZQ=="))
      co_await ws::drain_refused(t, a);
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  static asio::io_context io;
  auto [client, peer] = make_pair(io);
  size_t piece = 1 + data[0] % 97;
  asio::co_spawn(io, send_in_pieces(peer, data + 1, size - 1, piece), asio::detached);

  ws::transport t(std::move(client));
  bool done = false;
  asio::co_spawn(io, take_answer(t, done), asio::detached);
  io.restart();
  while (!done && io.run_one_for(std::chrono::seconds(5))) {
  }
  if (!done)
    std::abort();  // an answer that neither ends nor fails
  t.close();
  boost::system::error_code ignored;
  peer.close(ignored);
  io.restart();
  io.poll();
  return 0;
}
