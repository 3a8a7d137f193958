#pragma once

#include "context.hpp"
#include "error.hpp"
#include "websocket/conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

// One game client's link to the bridge server. Everything runs on the one io_context
// thread, which is what keeps the session table and each `last` consistent.

// The session's time limits. The program always runs with these defaults; tests pass
// shorter ones so that a keepalive cycle takes milliseconds.
struct timings {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(15);   // the whole opening handshake
  std::chrono::steady_clock::duration write = std::chrono::seconds(5);   // one datagram to the bridge
  std::chrono::steady_clock::duration tick = std::chrono::seconds(20);   // keepalive period
  std::chrono::steady_clock::duration ping = std::chrono::seconds(10);   // wait for a pong
  ws::link_timings link;                                                  // the connection's own
};

// RFC 6455 clients accept 32 KiB by default; a game datagram can be up to 64 KiB.
inline constexpr uint64_t session_read_limit = 65536;

struct sess {
  std::unique_ptr<ws::conn> ws;
  context ctx;
  // When traffic last passed, either way: the opening, a datagram to the bridge, a binary
  // message to the game.
  std::chrono::steady_clock::time_point last;

  void cancel() const { ctx.cancel(); }
};

// Client address text -> its session. An ended session may linger until its teardown
// removes it or a new one replaces it.
using session_table = std::unordered_map<std::string, std::shared_ptr<sess>>;

class game_socket;

// Datagrams or messages carried in a row before the receive loop or a pump lets the rest
// of the program run: a few dozen keep the cost of the turn small beside the work, and
// keep a flood from one client from holding every other session for long.
inline constexpr unsigned fair_share = 64;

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
