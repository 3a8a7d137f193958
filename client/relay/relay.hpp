#pragma once

#include "relay/game_socket.hpp"
#include "relay/session.hpp"

#include <boost/asio/awaitable.hpp>

// The receive loop: every datagram from the game, in the order it came, to the session of
// its sender, opening one where there is none. While a dial or a write has to wait, no
// datagram of any client is read: they wait in the socket.
boost::asio::awaitable<void> receive_loop(relay& r);
