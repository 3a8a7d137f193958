#include "net/transport.hpp"

#include "net/tls_stream.hpp"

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
  // Windows takes milliseconds, and its probe count is fixed (10 since Vista).
  tcp_keepalive vals{1, keepalive_idle_seconds * 1000, keepalive_interval_seconds * 1000};
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr);
#else
  int idle = keepalive_idle_seconds, interval = keepalive_interval_seconds, count = keepalive_probes;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

static constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

transport::transport(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}

transport::~transport() = default;

context::subscription close_on_end(const context& ctx, transport& t)
{
  return ctx.on_end([&t] { t.close(); });
}

tls_stream& transport::use_tls(SSL_CTX* tls)
{
  tls_ = std::make_unique<tls_stream>(sock_, tls, std::move(tls_));
  return *tls_;
}

asio::awaitable<error> write_all(const context& ctx, transport& t, std::string_view bytes)
{
  auto drop = close_on_end(ctx, t);
  auto [ec, n] = co_await t.write(asio::buffer(bytes), asio::const_buffer());
  if (ctx.ended())
    co_return ctx.err();
  if (ec)
    co_return error(os_text(ec));
  co_return error{};
}

// Not a coroutine itself: the read's own awaitable goes straight to the caller, without a
// frame of ours around it for as long as the connection waits for bytes.
asio::awaitable<io_result> transport::read_some(asio::mutable_buffer b)
{
  if (tls_)
    return tls_->read_some(b);
  return sock_.async_read_some(b, with_error);
}

io_result transport::read_now(asio::mutable_buffer b)
{
  if (tls_)
    return tls_->read_now(b);
  return io_result{};
}

namespace {

std::vector<uint8_t> joined(asio::const_buffer head, asio::const_buffer body)
{
  std::vector<uint8_t> out(head.size() + body.size());
  asio::buffer_copy(asio::buffer(out), std::array<asio::const_buffer, 2>{head, body});
  return out;
}

}  // namespace

asio::awaitable<io_result> transport::write(asio::const_buffer head, asio::const_buffer body)
{
  if (!tls_) {
    std::array<asio::const_buffer, 2> bufs{head, body};
    co_return co_await asio::async_write(sock_, bufs, with_error);
  }
  if (head.size() + body.size() <= tls_join_limit) {
    auto frame = joined(head, body);
    co_return co_await tls_->write(asio::buffer(frame));
  }
  auto [ec, n] = co_await tls_->write(head);
  if (ec)
    co_return io_result{ec, n};
  auto [body_ec, body_n] = co_await tls_->write(body);
  co_return io_result{body_ec, n + body_n};
}

io_result transport::write_now(asio::const_buffer head, asio::const_buffer body)
{
  boost::system::error_code ec;
  if (tls_) {
    // One buffer (corked frames) goes as it is: OpenSSL cuts it into full records.
    if (body.size() == 0)
      return tls_->write_now(head);
    if (head.size() + body.size() > tls_join_limit)
      return {ec, 0};
    auto frame = joined(head, body);
    return tls_->write_now(asio::buffer(frame));
  }
  if (!sock_.non_blocking())
    sock_.non_blocking(true, ec);
  std::array<asio::const_buffer, 2> bufs{head, body};
  size_t n = ec ? 0 : sock_.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    ec.clear();
  return {ec, n};
}

void transport::close()
{
  boost::system::error_code ignored;
  // Pending operations are ended first (CancelIoEx on Windows): Wine's closesocket
  // leaves a send that waits for a peer that stopped reading pending for ever, and holds
  // the connection open with it. Windows itself ends them on close as well.
  sock_.cancel(ignored);
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

}  // namespace ws
