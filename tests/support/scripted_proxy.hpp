#pragma once

#include "support/loopback_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// An HTTP proxy on 127.0.0.1 that the test scripts. It keeps every request head it is sent
// and carries every request to one loopback port, whatever host the request names, so
// that test names like bridge.test are never looked up. A CONNECT gets "200" and a tunnel;
// any other request is passed on in origin form, without its Proxy-* fields, and the
// answer comes back. Every method may be called from any thread.
class scripted_proxy {
public:
  // `upstream`: the port on 127.0.0.1 every tunnel and request goes to.
  explicit scripted_proxy(uint16_t upstream);

  uint16_t port() const { return service_.port(); }
  // "http://" + userinfo + "@" (when given) + "127.0.0.1:PORT"
  std::string url(std::string_view userinfo = "") const { return service_.url("http", userinfo); }

  // The next `count` requests are answered with `status` and closed, and go no further;
  // the page that comes with the answer is `page_size` bytes long when that is not 0.
  void refuse(unsigned status, size_t count, size_t page_size = 0);

  // The status line that opens a tunnel from now on, line end excluded; by default
  // "HTTP/1.1 200 Connection established".
  void tunnel_status_line(std::string line);

  // The request heads so far, "\r\n\r\n" included, in arrival order.
  std::vector<std::string> heads() const;
  bool wait_heads(size_t n, std::chrono::milliseconds timeout) const;

private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);

  uint16_t upstream_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> heads_;
  unsigned refusal_status_ = 0;
  size_t refusals_ = 0;
  size_t refusal_page_ = 0;
  std::string tunnel_status_ = "HTTP/1.1 200 Connection established";

  loopback_service service_{[this](boost::asio::ip::tcp::socket s) { return serve(std::move(s)); }};
};
