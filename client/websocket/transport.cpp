/*
 * Moves bytes over one TCP socket, either bare or through a TLS stream layered on it. Until
 * use_tls() creates that stream, reads and writes go straight to the socket; afterwards the same
 * calls go through TLS, so callers need not know which is in use. Failures come back as error
 * codes beside the byte count.
 */
#include "websocket/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#include <vector>

namespace asio = boost::asio;

namespace ws {

void tune_tcp(asio::ip::tcp::socket& s)
{
  boost::system::error_code ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef _WIN32
  // Milliseconds here, seconds in the branch below: probing starts after 30 s of silence and
  // repeats every 15 s.
  tcp_keepalive vals{1, 30 * 1000, 15 * 1000};
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr);
#else
  // An idle connection whose peer has vanished fails after about 30 + 9 * 15 = 165 seconds.
  int idle = 30, interval = 15, count = 9;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

static constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

asio::ssl::stream<asio::ip::tcp::socket&>& transport::use_tls(asio::ssl::context& tls)
{
  // The stream only refers to sock_, which must outlive it; the handshake is left to the caller.
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(sock_, tls);
  return *tls_;
}

asio::awaitable<io_result> transport::read_some(asio::mutable_buffer b)
{
  if (tls_)
    co_return co_await tls_->async_read_some(b, with_error);
  co_return co_await sock_.async_read_some(b, with_error);
}

asio::awaitable<io_result> transport::write(asio::const_buffer head, asio::const_buffer body)
{
  if (!tls_) {
    std::array<asio::const_buffer, 2> bufs{head, body};
    co_return co_await asio::async_write(sock_, bufs, with_error);
  }
  // TLS seals each buffer it is handed in records of its own; joining a small frame first
  // keeps it to one record and one flush.
  if (body.size() <= 16 * 1024) {
    // Held in the coroutine's frame, so the bytes stay valid until the write completes.
    std::vector<uint8_t> joined(head.size() + body.size());
    asio::buffer_copy(asio::buffer(joined), std::array<asio::const_buffer, 2>{head, body});
    co_return co_await asio::async_write(*tls_, asio::buffer(joined), with_error);
  }
  std::array<asio::const_buffer, 2> bufs{head, body};
  co_return co_await asio::async_write(*tls_, bufs, with_error);
}

// Acts on the socket beneath any TLS stream, without a close_notify; operations still pending on
// it complete with an error.
void transport::close()
{
  boost::system::error_code ignored;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

}  // namespace ws
