#pragma once

#include "context.hpp"
#include "error.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace ws {

// Puts TLS over the transport and completes the handshake within `ctx`: TLS 1.2 or 1.3,
// server name indication for a host name (not for an address), the certificate verified
// against the system's trusted roots and for `host`, no ALPN, no resumption. There is no
// way to skip the verification.
boost::asio::awaitable<error> tls_handshake(const context& ctx, transport& t, const std::string& host);

}  // namespace ws
