#pragma once

#include "websocket/limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

// The relay's sizes and timings, each with the reason for its value.

// A session's time limits. The program always runs with these defaults; tests pass
// shorter ones so that a keepalive cycle takes milliseconds.
struct timings {
  // The whole opening handshake, proxy and redirects included: the game's own connection
  // attempt has long given up by then, and the datagrams that wait behind a dial are for
  // a game that is still trying.
  std::chrono::steady_clock::duration dial = std::chrono::seconds(15);
  // One datagram to the bridge: a socket that takes nothing for this long has a bridge
  // that is gone, and a game's own time-outs are shorter.
  std::chrono::steady_clock::duration write = std::chrono::seconds(5);
  // The keepalive period: well inside the 60 s a proxy or load balancer in front of a
  // bridge lets a silent connection live (nginx's proxy_read_timeout, for one).
  std::chrono::steady_clock::duration tick = std::chrono::seconds(20);
  // The wait for a pong: half a period, so a lost one is known before the next tick.
  std::chrono::steady_clock::duration ping = std::chrono::seconds(10);
  ws::link_timings link;  // the connection's own
};

// RFC 6455 clients accept 32 KiB by default; a game datagram can be up to 64 KiB.
inline constexpr uint64_t session_read_limit = 65536;

// Datagrams or messages carried in a row before the receive loop or a pump lets the rest
// of the program run: a few dozen keep the cost of the turn small beside the work, and
// keep a flood from one client from holding every other session for long.
inline constexpr unsigned fair_share = 64;

// How often a receive loop held by a full log queue looks whether the console took some:
// the logger's thread has no way to wake it, and a player who ends a text selection in
// the console window should not wait for the relay.
inline constexpr auto console_poll = std::chrono::milliseconds(10);

// Datagrams taken or sent in one system call. A burst read from the bridge holds a few
// dozen small ones (see ws::burst_read): at 64 they mostly leave in one call, and more
// would save little.
inline constexpr size_t datagrams_per_call = 64;
// Large enough for any UDP datagram.
inline constexpr size_t largest_datagram = 65535;

// The game socket's receive queue: room for the datagrams that arrive while the loop
// waits for a dial or a stalled bridge (a room of 500 players sends 15,000 a second).
// The system may grant less (Linux caps it at net.core.rmem_max).
inline constexpr int receive_queue_bytes = 2 * 1024 * 1024;
