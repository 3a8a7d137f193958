#pragma once

#include "support/raw_tcp.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A bridge server written by hand on plain blocking sockets (tcp_listener, tcp_conn), for
// what a real server library would never do: a handshake answered late, never, or wrongly,
// a connection that stops being read, bytes that are no valid frame. Worked out here
// rather than by the program's own code.

// A request or answer head's fields, names as sent, values without their leading spaces.
using head_fields = std::vector<std::pair<std::string, std::string>>;
head_fields fields_of(std::string_view head);

// Every value of the field `name`, in any letter case.
std::vector<std::string> field_values(const head_fields& fields, std::string_view name);

// The first value of the field `name` in a request head; empty when absent.
std::string field_value(std::string_view head, std::string_view name);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 4.2.2).
std::string accept_for(std::string_view key);

// The answer that completes the opening handshake whose request carried `key`.
std::string handshake_answer(std::string_view key);

// One dial as the scripted server sees it: the connection, the request head read on it.
struct dial_request {
  tcp_conn conn;
  std::string head;
  std::string key;  // Sec-WebSocket-Key
};

// The next connection, and its request head, each within `timeout`.
std::optional<dial_request> take_request(tcp_listener& server, std::chrono::milliseconds timeout);

// Reads the opening handshake's request and answers it with 101; the request, or nothing
// when none came within `timeout`.
std::optional<std::string> answer_handshake(tcp_conn& c, std::chrono::milliseconds timeout);

struct raw_frame {
  uint8_t first = 0;  // FIN, RSV and opcode, as sent
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// One whole frame: its first byte within `timeout`, the rest within `rest` after it.
// Nothing when the connection ends or the bytes stop first.
std::optional<raw_frame> read_frame(tcp_conn& c, std::chrono::milliseconds timeout,
                                    std::chrono::milliseconds rest = std::chrono::seconds(2));

// A frame as a server writes it: unmasked, its length in the shortest form.
std::string server_frame(uint8_t first, std::string_view payload);

// The payload of a close frame with `code` and `reason`.
std::string close_payload(uint16_t code, std::string_view reason);
