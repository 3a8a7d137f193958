#pragma once

#include "support/helpers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// A TCP service of the test's own on 127.0.0.1 and a free port, on a thread of its own:
// each connection it accepts is served by `serve`, a coroutine on its io_context. The
// scripted proxies are built on it; as the last member of their class, it stops before
// what `serve` uses goes.
class loopback_service {
public:
  using server = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  explicit loopback_service(server serve);
  loopback_service(const loopback_service&) = delete;
  loopback_service& operator=(const loopback_service&) = delete;
  ~loopback_service();

  uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }
  // scheme + "://" + userinfo + "@" (when given) + "127.0.0.1:PORT"
  std::string url(std::string_view scheme, std::string_view userinfo = "") const;

private:
  boost::asio::awaitable<void> accept_loop();

  server serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Copies what `from` reads to `to` until either side ends, then calls `end`, which passes
// the end on.
template <class From, class To, class End>
boost::asio::awaitable<void> copy_until_end(From& from, To& to, End end)
{
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(boost::asio::buffer(buf), with_error);
    if (rec)
      break;
    auto [wec, m] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n), with_error);
    if (wec)
      break;
  }
  end();
}

// The same between two TCP sockets: the end goes on as a half-close of `to`.
boost::asio::awaitable<void> pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to);
