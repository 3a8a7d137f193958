#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/limits.hpp"
#include "websocket/conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

// One game client's link to the bridge server. Everything runs on the one io_context
// thread, which is what keeps the session table and each `last` consistent.

struct sess {
  std::unique_ptr<ws::conn> ws;
  context ctx;
  // When traffic last passed, either way: the opening, a datagram to the bridge, a binary
  // message to the game.
  std::chrono::steady_clock::time_point last;

  void cancel() const { ctx.cancel(); }
};

// Client address (its session_key()) -> its session. An ended session may linger until
// its teardown removes it or a new one replaces it.
using session_table = std::unordered_map<boost::asio::ip::udp::endpoint, std::shared_ptr<sess>>;

// A client's key in the table: its address, with an IPv4 address carried in IPv6 form
// taken as the IPv4 one, so that two keys are equal exactly when the addresses' texts
// are. Kept as an address rather than its text: a datagram then costs no text and no
// string compared.
boost::asio::ip::udp::endpoint session_key(const boost::asio::ip::udp::endpoint& client);

class game_socket;

// What every session shares: the local socket, the table and the options.
struct relay {
  game_socket& game;
  session_table& sessions;
  std::string url;
  std::chrono::nanoseconds idle;
  timings limits;
};

// Dials the bridge for the game client at `client` and starts the session's downlink pump
// and keepalive worker. Filing the session in the table is the caller's work.
boost::asio::awaitable<result<std::shared_ptr<sess>>> openSess(relay& r, boost::asio::ip::udp::endpoint client);
