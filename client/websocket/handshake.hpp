#pragma once

#include "base/error.hpp"

#include <boost/beast/http/fields.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The opening handshake of RFC 6455 section 4 as plain functions of their input: the
// key, the request we write, and the checks the server's answer must pass.
namespace ws {

// The Sec-WebSocket-Key for 16 random bytes: their standard base64 (24 characters).
std::string handshake_key(const std::array<uint8_t, 16>& random);

// The Sec-WebSocket-Accept a server must answer to `key`.
std::string expected_accept(std::string_view key);

// The request as written: `target` is the path and query (or the absolute URL when a
// proxy forwards it), `host` the Host header; `extra_headers` are whole lines ending in CRLF
// that go before Accept-Encoding (a proxy's credentials).
std::string handshake_request(std::string_view target, std::string_view host,
                              std::string_view key, std::string_view extra_headers = {});

// Checks 1 to 6 of the answer, in order; the first that fails is the error.
error check_answer(unsigned status, const boost::beast::http::fields& headers, std::string_view key);

}  // namespace ws
