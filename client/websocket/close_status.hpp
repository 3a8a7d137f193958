#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Close frame payloads (RFC 6455 section 5.5.1) and the status codes they carry.
namespace ws {

// Stands for "no status in the close frame"; never sent on the wire.
inline constexpr uint16_t status_no_status = 1005;

struct close_payload {
  uint16_t code = status_no_status;
  std::string reason;
};

// The status as the program names it: "StatusNormalClosure", ..., "StatusCode(999)".
std::string status_name(uint16_t code);

// Statuses a peer may put on the wire: 1000-1003, 1007-1014 and 3000-4999.
bool valid_wire_status(uint16_t code);

// An empty payload means no status. One byte, or a status that may not travel, is
// refused with the text that goes after "received invalid close payload: ".
result<close_payload> parse_close_payload(std::span<const uint8_t> p);

// The payload of a close we send; no status means an empty payload.
std::vector<uint8_t> encode_close_payload(const close_payload& c);

// How a read reports the peer's close: status = StatusNormalClosure and reason = "bye".
error close_error(const close_payload& c);

}  // namespace ws
