/*
 * Turns a failure kind and its details into the text that errors and close frames carry. A switch
 * picks the pattern, and failure_text copies it while putting the details into the {} slots from
 * left to right. Details are matched by position alone, so reordering the slots of a pattern means
 * changing its callers too.
 */
#include "websocket/failure.hpp"

namespace ws {

namespace {

// The words, with {} where a detail goes.
std::string_view pattern(failure f)
{
  // There is no default label, so a compiler that warns about unhandled enumerators can report a
  // kind that has no words yet.
  switch (f) {
  case failure::rsv_bits_set: return "received header with unexpected rsv bits set: {}:{}:{}";
  case failure::negative_length: return "received negative payload length: {}";
  case failure::control_too_long: return "received control frame payload with invalid length: {}";
  case failure::control_fragmented: return "received fragmented control frame";
  case failure::unknown_opcode: return "received unknown opcode opcode({})";
  case failure::continuation_outside_message: return "received continuation frame without text or binary frame";
  case failure::message_unfinished: return "received new data message without finishing the previous message";
  case failure::masked_data_frame: return "received masked data frame from server";
  case failure::read_limited: return "read limited at {} bytes";
  case failure::invalid_close_payload: return "received invalid close payload: {}";
  case failure::close_payload_too_small: return "close payload {} too small, cannot even contain the 2 byte status code";
  case failure::invalid_status_code: return "invalid status code {}";
  case failure::peer_closed: return "status = {} and reason = {}";
  case failure::use_of_closed_connection: return "use of closed network connection";
  case failure::masking_key_unavailable: return "failed to generate masking key";
  case failure::ping_failed: return "failed to ping";
  case failure::pong_wait_failed: return "failed to wait for pong";
  case failure::status_not_101: return "expected handshake response status code 101 but got {}";
  case failure::connection_not_upgrade: return "WebSocket protocol violation: Connection header {} does not contain Upgrade";
  case failure::upgrade_not_websocket: return "WebSocket protocol violation: Upgrade header {} does not contain websocket";
  case failure::accept_mismatch: return "WebSocket protocol violation: invalid Sec-WebSocket-Accept {}, key {}";
  case failure::unexpected_protocol: return "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: {}";
  // "protcol" (sic): the text players and their log filters have always seen.
  case failure::unsupported_extensions: return "WebSocket protcol violation: unsupported extensions from server: {}";
  case failure::dial_failed: return "failed to WebSocket dial";
  case failure::key_unavailable: return "failed to generate Sec-WebSocket-Key";
  case failure::random_source_failed: return "random source failed";
  case failure::handshake_request_failed: return "failed to send handshake request";
  case failure::request_to: return "Get {}";
  }
  // Reached only by a value that names no enumerator.
  return "unknown failure";
}

}  // namespace

std::string failure_text(failure f, std::initializer_list<std::string_view> details)
{
  std::string_view p = pattern(f);
  std::string out;
  auto next = details.begin();
  for (size_t at = 0;;) {
    size_t slot = p.find("{}", at);
    // With no slot left, slot is npos and the count exceeds what remains, so substr gives the
    // tail. For "invalid status code {}" the first round copies 20 characters and sets at to 22,
    // the pattern's length; the second copies an empty tail and returns.
    out.append(p.substr(at, slot - at));
    if (slot == std::string_view::npos)
      return out;
    // A slot without a detail is left empty, and surplus details are ignored. A detail is never
    // searched for slots, so {} inside a peer's text stays as it is.
    if (next != details.end())
      out.append(*next++);
    at = slot + 2;
  }
}

}  // namespace ws
