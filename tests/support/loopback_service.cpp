/*
 * Runs a small TCP server on its own thread. The constructor binds a free port and starts the
 * accept loop, which spawns one `serve_` coroutine per connection; all of them share the single
 * thread that runs `io_`.
 */
#include "support/loopback_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

loopback_service::loopback_service(server serve) : serve_(std::move(serve)), acceptor_(io_)
{
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(at.protocol());
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

loopback_service::~loopback_service()
{
  // Stopping first makes run() return even with connections open; otherwise the join could wait
  // for ever.
  io_.stop();
  thread_.join();
}

std::string loopback_service::url(std::string_view scheme, std::string_view userinfo) const
{
  std::string u = std::string(scheme) + "://";
  if (!userinfo.empty())
    u.append(userinfo).append("@");
  return u + "127.0.0.1:" + std::to_string(port_);
}

asio::awaitable<void> loopback_service::accept_loop()
{
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(with_error);
    if (ec)
      co_return;
    asio::co_spawn(io_, serve_(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to)
{
  co_await copy_until_end(from, to, [&to] {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  });
}
