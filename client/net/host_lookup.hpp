#pragma once

#include "context.hpp"
#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace ws {

// The host's addresses from the system's resolver, asked afresh every time. An address
// literal is taken as it is. The look-up cannot be interrupted, so it runs on a thread of
// its own and is abandoned when `ctx` ends first.
boost::asio::awaitable<result<std::vector<boost::asio::ip::address>>> lookup_host(const context& ctx,
                                                                                  const std::string& host);

}  // namespace ws
