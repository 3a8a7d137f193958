#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <string>
#include <thread>

// TLS in front of a plain TCP service on 127.0.0.1: it takes TLS connections with the
// certificate it is given and carries their plaintext to the upstream port, both ways.
// Put before scripted_proxy or tinyproxy, it makes an HTTP proxy reached over TLS.
class tls_front {
public:
  tls_front(uint16_t upstream, const std::string& cert_pem, const std::string& key_pem);
  tls_front(const tls_front&) = delete;
  tls_front& operator=(const tls_front&) = delete;
  ~tls_front();

  uint16_t port() const { return port_; }
  // "https://" + userinfo + "@" (when given) + "127.0.0.1:PORT"
  std::string url(std::string_view userinfo = "") const;

private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);

  uint16_t upstream_;
  boost::asio::ssl::context tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};
