#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Plain blocking TCP on 127.0.0.1 for servers a test scripts byte by byte, where a real
// server library would do the right thing on its own and hide the program's behaviour.

class tcp_conn {
public:
  explicit tcp_conn(int fd) : fd_(fd) {}
  tcp_conn(tcp_conn&& o) noexcept;
  tcp_conn& operator=(tcp_conn&&) = delete;
  ~tcp_conn();

  // Everything up to and including the first `delim`, within `timeout`.
  std::optional<std::string> read_until(std::string_view delim, std::chrono::milliseconds timeout);
  // Exactly `n` bytes, within `timeout`.
  std::optional<std::string> read_exact(size_t n, std::chrono::milliseconds timeout);
  // True once a read has met the end of the stream (or a reset) rather than the timeout.
  bool ended() const { return ended_; }

  void write(std::string_view bytes);
  // Ends this side's sending (a FIN); reading goes on.
  void shutdown_send();
  // Drops the connection with a reset (RST) rather than a FIN; the connection is gone.
  void reset();

private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string held_;
  bool ended_ = false;
};

// Listens on 127.0.0.1.
class tcp_listener {
public:
  struct options {
    // 0: any free port. Another server may have used the one given a moment ago, or may
    // still be serving connections on it.
    uint16_t port = 0;
    int receive_buffer = 0;  // SO_RCVBUF for the connections it accepts; 0: the system's
  };

  // Throws std::system_error when the port cannot be had.
  explicit tcp_listener(options o);
  tcp_listener() : tcp_listener(options{}) {}
  tcp_listener(const tcp_listener&) = delete;
  tcp_listener& operator=(const tcp_listener&) = delete;
  ~tcp_listener();

  uint16_t port() const { return port_; }
  std::optional<tcp_conn> accept(std::chrono::milliseconds timeout);

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An address that swallows connection attempts, as a dead server behind a firewall or a
// broken route does: a listener on `address` (an IPv4 or IPv6 literal) and `port` (0: any
// free one) whose accept queue is full, so that the system drops every further handshake
// and the client waits, resending, until it gives up.
class silent_address {
public:
  // Throws std::system_error when the address and port cannot be had.
  silent_address(const std::string& address, uint16_t port);
  silent_address(const silent_address&) = delete;
  silent_address& operator=(const silent_address&) = delete;
  ~silent_address();

  uint16_t port() const { return port_; }

private:
  int listener_ = -1;
  int filler_ = -1;  // the one connection the queue holds
  uint16_t port_ = 0;
};
