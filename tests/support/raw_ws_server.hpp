#pragma once

#include "support/raw_tcp.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// A bridge server written by hand on plain blocking sockets, for faults a real server
// library would never commit: a handshake answered late or never, a connection that stops
// being read, bytes that are no valid frame.

// Listens on 127.0.0.1, on a port of the test's choosing, which another bridge may have
// used a moment ago or may still be serving connections on.
class raw_listener {
public:
  struct options {
    uint16_t port = 0;       // 0: any free port
    int receive_buffer = 0;  // SO_RCVBUF for the connections it accepts; 0: the system's
  };

  // Throws std::system_error when the port cannot be had.
  explicit raw_listener(options o);
  raw_listener(const raw_listener&) = delete;
  raw_listener& operator=(const raw_listener&) = delete;
  ~raw_listener();

  uint16_t port() const { return port_; }
  std::optional<tcp_conn> accept(std::chrono::milliseconds timeout);

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The value of the field `name` (in any letter case) in a request head; empty when absent.
std::string field_value(const std::string& head, std::string_view name);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 4.2.2).
std::string accept_for(std::string_view key);

// Reads the opening handshake's request and answers it with 101; the request, or nothing
// when none came within `timeout`.
std::optional<std::string> answer_handshake(tcp_conn& c, std::chrono::milliseconds timeout);

struct raw_frame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// One whole frame: its first byte within `timeout`, the rest within `rest` after it.
// Nothing when the connection ends or the bytes stop first.
std::optional<raw_frame> read_frame(tcp_conn& c, std::chrono::milliseconds timeout,
                                    std::chrono::milliseconds rest = std::chrono::seconds(2));

// The payload of a close frame with `code` and `reason`.
std::string close_payload(uint16_t code, std::string_view reason);
