#pragma once

#include "base/error.hpp"
#include "relay/limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

// The game-side UDP socket, read and written in batches where the system allows it: one
// system call takes every datagram already queued, up to `max_batch`, and one sends every
// reply already buffered for a client. Nothing is held back to fill a batch: a receive
// returns what is there, and waits only when nothing is.
class game_socket {
public:
  static constexpr size_t max_batch = datagrams_per_call;
  static constexpr size_t max_datagram = largest_datagram;

  struct datagram {
    boost::asio::ip::udp::endpoint from;
    std::span<const uint8_t> data;
  };

  explicit game_socket(boost::asio::ip::udp::socket& s);
  game_socket(const game_socket&) = delete;
  game_socket& operator=(const game_socket&) = delete;
  ~game_socket();

  // At least one datagram, in the order they came, or the socket's error. They stay valid
  // until the next receive.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::span<const datagram>>> receive();

  // Sends each payload as one datagram to `to`, in order. A datagram the system cannot take
  // yet waits for room; one that fails is lost, and nothing else is.
  boost::asio::awaitable<void> send(const boost::asio::ip::udp::endpoint& to,
                                    std::span<const std::vector<uint8_t>> payloads);

private:
  struct batch;

  boost::asio::ip::udp::socket& sock_;
  std::unique_ptr<batch> in_;
  std::vector<datagram> taken_;
  // The last receive took fewer than it could: the socket was empty then, and the next
  // receive waits before it looks (see receive()).
  bool drained_ = false;
};

// Opening the socket, in game_socket_open.cpp.

// Resolves the listen text as a UDP address: "host:port", "[v6]:port" or ":port" (every
// local address). Of several addresses for a name, the first IPv4 one is taken, or the
// first IPv6 one when the text holds a square bracket; failing that, the first.
result<boost::asio::ip::udp::endpoint> resolve_udp(std::string_view text);

// Opens and binds `sock` without address re-use, so a port held by another socket fails,
// and stops the system from reporting ICMP resets of earlier sends as receive errors.
error bind_udp(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& ep);
