#pragma once

#include "ws_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <memory>

// One connection of the direct WebSocket baseline, Beast's client, made the way the relay
// makes its own, for ws:// and for wss://.

using plain_link = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using tls_link = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

inline constexpr auto with_error = boost::asio::as_tuple(boost::asio::use_awaitable);

// Set up as the relay sets up its own: TLS 1.2 or 1.3, nothing resumed, the peer checked.
// Nothing for ws://.
std::unique_ptr<boost::asio::ssl::context> client_tls(const ws_target& t);

// A link not yet connected; `tls` is client_tls()'s, used by tls_link alone.
template <class Link>
std::unique_ptr<Link> make_link(boost::asio::io_context& io, boost::asio::ssl::context* tls);

// TCP, then TLS for wss, then the WebSocket handshake.
template <class Link>
boost::asio::awaitable<boost::system::error_code> open_link(Link& ws, const ws_target& t);
