#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <string>

// The text of a game client's address, as the log shows it:
// "a.b.c.d:port" for IPv4 (also when carried as an IPv4-mapped IPv6 address), otherwise
// "[v6%zone]:port" with the address in RFC 5952 form.
std::string client_addr_text(const boost::asio::ip::udp::endpoint& ep);

// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written as "::".
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);
