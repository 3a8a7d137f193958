#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace ws {

// Run first thing in main. On Windows OpenSSL is initialised so that it reads no
// configuration file: a file at the path compiled into it, or one that OPENSSL_CONF names,
// could make it load a DLL, and on Windows those folders and variables are not the
// player's alone. Linux keeps the system's OpenSSL and its configuration, which only the
// machine's administrator writes.
void init_tls_library();

// Puts TLS over the transport and completes the handshake within `ctx`: TLS 1.2 or 1.3,
// server name indication for a host name (not for an address), the certificate verified
// against the system's trusted roots and for `host`, no ALPN, no resumption. There is no
// way to skip the verification.
boost::asio::awaitable<error> tls_handshake(const context& ctx, transport& t, const std::string& host);

}  // namespace ws
