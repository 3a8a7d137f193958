#pragma once

#include "support/test_ca.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <future>
#include <string>
#include <thread>

// A TLS 1.2 bridge, on Asio's own TLS stream, for one session: it answers the opening
// handshake, reads the program's first frame, asks the program to renegotiate, and reads
// on to see what became of the request.
class renegotiating_bridge {
public:
  explicit renegotiating_bridge(const test_ca::issued& id);
  renegotiating_bridge(const renegotiating_bridge&) = delete;
  renegotiating_bridge& operator=(const renegotiating_bridge&) = delete;
  ~renegotiating_bridge();

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "refused" when the program answered the request with TLS's no_renegotiation alert;
  // otherwise what happened instead ("renegotiated", or why there was no session).
  std::future<std::string> outcome() { return outcome_.get_future(); }

private:
  std::string serve();

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::promise<std::string> outcome_;
  std::thread thread_;  // last: it starts once the rest is there
};
