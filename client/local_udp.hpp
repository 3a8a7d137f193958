#pragma once

#include "error.hpp"

#include <boost/asio/ip/udp.hpp>

#include <string_view>

// Resolves the listen text as a UDP address: "host:port", "[v6]:port" or ":port" (every
// local address). Of several addresses for a name, the first IPv4 one is taken, or the
// first IPv6 one when the text holds a square bracket; failing that, the first.
result<boost::asio::ip::udp::endpoint> resolve_udp(std::string_view text);

// Opens and binds `sock` without address re-use, so a port held by another socket fails,
// and stops the system from reporting ICMP resets of earlier sends as receive errors.
error bind_udp(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& ep);
