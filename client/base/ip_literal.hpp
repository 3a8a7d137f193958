#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

// An IP address written as one, read the same way on every system: as Linux's inet_pton
// reads it. Windows' own parser (behind Asio's make_address) also takes the old shorthands
// such as "127.1" for 127.0.0.1, which Linux reads as a host name; a URL's host must mean
// the same to the proxy rules, the look-up and the certificate check on both.
std::optional<boost::asio::ip::address> ip_literal(std::string_view text);
