#pragma once

#include "base/error.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

// Every failure the WebSocket layer reports, one kind each. The words live in one switch
// (failure.cpp); code and tests name the kind. A protocol error's words are also the
// reason in the close frame we send, so they are wire text: change none of them.
namespace ws {

enum class failure {
  // A frame header no server may send. Details: the three RSV bits as "true"/"false";
  // a 64-bit length with its top bit set, read as a signed number; the announced
  // length; the opcode.
  rsv_bits_set,
  negative_length,
  control_too_long,
  control_fragmented,
  unknown_opcode,
  // Data frames out of order, or masked.
  continuation_outside_message,
  message_unfinished,
  masked_data_frame,
  // A message past the read limit. Detail: the limit plus one.
  read_limited,
  // A close frame. Details: the close payload's own failure; the one byte, quoted; the
  // status's name; the status's name and the quoted reason.
  invalid_close_payload,
  close_payload_too_small,
  invalid_status_code,
  peer_closed,
  // The connection.
  use_of_closed_connection,
  masking_key_unavailable,
  ping_failed,
  pong_wait_failed,
  // The opening handshake's answer, checks 1 to 6 in order. Details: the status; the
  // quoted header; the quoted header; the quoted accept and the quoted key; the quoted
  // protocol; the listed extensions.
  status_not_101,
  connection_not_upgrade,
  upgrade_not_websocket,
  accept_mismatch,
  unexpected_protocol,
  unsupported_extensions,
  // The dial around it. Detail of request_to: the URL as shown, quoted.
  dial_failed,
  key_unavailable,
  random_source_failed,
  handshake_request_failed,
  request_to,
};

// The words for `f`, with `details` in the places its comment above lists, in order.
std::string failure_text(failure f, std::initializer_list<std::string_view> details = {});

inline error fail(failure f, std::initializer_list<std::string_view> details = {})
{
  return error(failure_text(f, details));
}

// `inner` behind the words for `f`: "<words>: <inner>".
inline error wrap(const error& inner, failure f, std::initializer_list<std::string_view> details = {})
{
  return inner.wrap(failure_text(f, details));
}

}  // namespace ws
