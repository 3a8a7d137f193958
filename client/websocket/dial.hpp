#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "websocket/conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace ws {

// Opens a WebSocket connection to `url` (ws, wss, http or https, in any letter case) with
// the opening handshake of RFC 6455, within `ctx`. Every failure reads
// "failed to WebSocket dial: <cause>".
boost::asio::awaitable<result<std::unique_ptr<conn>>> dial(const context& ctx, std::string_view url,
                                                           link_timings timings = {});

}  // namespace ws
