#include "support/tls_front.hpp"

#include "support/helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copies until either side ends, then ends the other: a TLS stream has no half-close.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, tcp::socket& plain)
{
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), with_error);
    if (rec)
      break;
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), with_error);
    if (wec)
      break;
  }
  boost::system::error_code ignored;
  plain.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

tls_front::tls_front(uint16_t upstream, const std::string& cert_pem, const std::string& key_pem)
    : upstream_(upstream), tls_(ssl::context::tls_server), acceptor_(io_)
{
  tls_.use_certificate_chain(asio::buffer(cert_pem));
  tls_.use_private_key(asio::buffer(key_pem), ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(at.protocol());
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

tls_front::~tls_front()
{
  io_.stop();
  thread_.join();
}

std::string tls_front::url(std::string_view userinfo) const
{
  std::string u = "https://";
  if (!userinfo.empty())
    u.append(userinfo).append("@");
  return u + "127.0.0.1:" + std::to_string(port_);
}

asio::awaitable<void> tls_front::accept_loop()
{
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(with_error);
    if (ec)
      co_return;
    asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> tls_front::serve(tcp::socket client)
{
  ssl::stream<tcp::socket> secure(std::move(client), tls_);
  if (auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, with_error); ec)
    co_return;
  tcp::socket server(io_);
  if (auto [ec] = co_await server.async_connect({asio::ip::make_address_v4("127.0.0.1"), upstream_}, with_error); ec)
    co_return;
  co_await (pump(secure, server, server) && pump(server, secure, secure.next_layer()));
}
