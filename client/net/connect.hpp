#pragma once

#include "context.hpp"
#include "error.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ws {

// The longest a TCP connection may take to open, inside the dial's own deadline, which
// usually ends it first: it matters only to a caller with no deadline of its own.
inline constexpr std::chrono::seconds connect_limit{30};

// One TCP connection to the first of the host's addresses that takes it, tuned as
// tune_tcp() says. Fails with "dial tcp <address>: connect: <reason>" for the first
// address that refused, the look-up's failure, or the end of `ctx`.
boost::asio::awaitable<result<std::unique_ptr<transport>>> connect_tcp(const context& ctx, const std::string& host,
                                                                       uint16_t port);

}  // namespace ws
