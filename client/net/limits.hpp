#pragma once

#include <chrono>
#include <cstddef>

// The byte streams' sizes and timings, each with the reason for its value.
namespace ws {

// TCP keep-alive, where the system lets us set it: a bridge that vanished without a word
// is noticed within 30 + 9 * 15 = 165 s (Windows sends 10 probes: 180 s) even while the
// game is quiet and sends nothing. A quiet session ends at its idle limit anyway; these
// catch a dead peer under a longer idle limit, at the cost of one small packet every 15 s
// once 30 s pass without traffic.
inline constexpr int keepalive_idle_seconds = 30;
inline constexpr int keepalive_interval_seconds = 15;
inline constexpr int keepalive_probes = 9;

// The longest a TCP connection may take to open, and a TLS handshake to finish, inside
// the dial's own deadline, which usually ends them first: they matter only to a caller
// with no deadline of its own.
inline constexpr std::chrono::seconds connect_limit{30};
inline constexpr std::chrono::seconds tls_limit{10};

// How a connection spreads over a host's addresses (RFC 8305, "Happy Eyeballs"), so that
// an address that swallows connection attempts (a dead server behind a firewall, a broken
// IPv6 route) costs a quarter of a second, not the dial. The program uses these values;
// tests pass shorter ones.
struct dial_timings {
  // With the IPv4 answer in and the IPv6 one not yet, how long the first attempt waits
  // for it: IPv6 goes first where it answers in time (RFC 8305 suggests 50 ms).
  std::chrono::milliseconds resolution_delay{50};
  // The next address is tried when the attempt before fails, or after this long while it
  // goes on (RFC 8305 suggests 250 ms).
  std::chrono::milliseconds attempt_delay{250};
  // Each attempt may take the time left divided among the addresses not yet tried, and
  // never less than this: a slow but live address still has time to answer.
  std::chrono::milliseconds min_attempt_time{2000};
};

// TLS seals each piece it is handed in a record of its own: a frame up to this size (a
// TLS record's largest plaintext) goes out joined, as one record and one flush.
inline constexpr size_t tls_join_limit = 16 * 1024;

// Windows' chain check runs on a thread of its own; its verdict is looked for this often.
// A dial takes one, so the poll costs nothing that matters, and a closed socket (the
// dial's deadline) ends the wait within one step.
inline constexpr std::chrono::milliseconds chain_check_poll{10};

// The issuers' certificates Windows' chain check fetches, at most, for a bridge that
// leaves them out: chains of public CAs hold one or two intermediates below the root.
// The fetches share the TLS step's limit.
inline constexpr int chain_fetch_limit = 3;

}  // namespace ws
