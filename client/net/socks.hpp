#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

// A connection through a SOCKS5 proxy (RFC 1928): the greeting, the user name and password
// of RFC 1929 when the proxy URL has them, and the CONNECT request. Every step reads a
// fixed number of bytes, so a proxy can make it wait (until the dial's deadline) but never
// loop or read without end.
namespace ws {

struct socks_target {
  std::string host;  // a name, sent for the proxy to resolve, or an address literal
  uint16_t port = 0;
};

struct socks_login {
  std::string user;
  std::string password;
};

struct socks_failure {
  error err;
  // The proxy answered as the protocol has it (no method in common, the login turned
  // down, the connection refused): it is alive, whatever became of the request.
  bool refused = false;
};

// Asks the proxy that `t` is connected to for a connection to `target`. Fails with the
// proxy's refusal in words ("unknown error connection refused", "username/password
// authentication failed", ...), a breach of the protocol ("unexpected protocol version
// 4"), the connection's failure, or the end of `ctx`. Nothing in the failure shows the
// password.
boost::asio::awaitable<socks_failure> socks_connect(const context& ctx, transport& t, const socks_target& target,
                                                    const std::optional<socks_login>& login);

}  // namespace ws
