#pragma once

#include "support/loopback_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <string>

// TLS in front of a plain TCP service on 127.0.0.1: it takes TLS connections with the
// certificate it is given and carries their plaintext to the upstream port, both ways.
// Put before scripted_proxy or tinyproxy, it makes an HTTP proxy reached over TLS.
class tls_front {
public:
  tls_front(uint16_t upstream, const std::string& cert_pem, const std::string& key_pem);

  uint16_t port() const { return service_.port(); }
  // "https://" + userinfo + "@" (when given) + "127.0.0.1:PORT"
  std::string url(std::string_view userinfo = "") const { return service_.url("https", userinfo); }

private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);

  uint16_t upstream_;
  boost::asio::ssl::context tls_;
  loopback_service service_{[this](boost::asio::ip::tcp::socket s) { return serve(std::move(s)); }};
};
