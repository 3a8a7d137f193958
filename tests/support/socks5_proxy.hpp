#pragma once

#include "support/loopback_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A SOCKS5 proxy (RFC 1928, with RFC 1929's user name and password) on 127.0.0.1 that the
// test scripts. It keeps what each client asked for and carries every CONNECT to one
// loopback port, whatever it names, so that test names are never looked up. Every method
// may be called from any thread.
class socks5_proxy {
public:
  struct options {
    std::string user;  // non-empty: only this user name and password get in
    std::string password;
    uint8_t reply = 0;  // the answer to a CONNECT; 0 opens the tunnel
  };

  // What one client sent.
  struct request {
    std::vector<uint8_t> methods;  // the authentication methods offered
    std::string user, password;    // those it logged in with, if it did
    uint8_t address_type = 0;      // of the CONNECT: 1 IPv4, 3 a name, 4 IPv6; 0 if none came
    std::string host;              // the name, or the address in text
    uint16_t port = 0;
  };

  socks5_proxy(uint16_t upstream, options o);
  explicit socks5_proxy(uint16_t upstream) : socks5_proxy(upstream, options{}) {}

  uint16_t port() const { return service_.port(); }
  // scheme + "://" + userinfo + "@" (when given) + "127.0.0.1:PORT"
  std::string url(std::string_view scheme, std::string_view userinfo = "") const
  {
    return service_.url(scheme, userinfo);
  }

  // One entry per connection, in arrival order, with as much as the client sent.
  std::vector<request> requests() const;

private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);
  // Reads the greeting, the login and the CONNECT into requests_[index]; false when the
  // client is sent away before a tunnel.
  boost::asio::awaitable<bool> negotiate(boost::asio::ip::tcp::socket& client, size_t index);

  uint16_t upstream_;
  options options_;
  mutable std::mutex mutex_;
  std::vector<request> requests_;

  loopback_service service_{[this](boost::asio::ip::tcp::socket s) { return serve(std::move(s)); }};
};
