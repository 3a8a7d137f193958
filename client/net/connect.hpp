#pragma once

#include "context.hpp"
#include "error.hpp"
#include "net/limits.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace ws {

// One TCP connection to the first of the host's addresses that takes it, tuned as
// tune_tcp() says. Fails with "dial tcp <address>: connect: <reason>" for the first
// address that refused, the look-up's failure, or the end of `ctx`.
boost::asio::awaitable<result<std::unique_ptr<transport>>> connect_tcp(const context& ctx, const std::string& host,
                                                                       uint16_t port);

}  // namespace ws
