/*
 * Checks how failures turn into text. A table pairs failure kinds and their details with the
 * expected message, and one loop runs the rows through ws::failure_text. A second test puts
 * ws::wrap around an existing error, once nested and once with a detail, to fix the order and the
 * separator of the joined texts.
 */
#include "websocket/failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ws::failure;

// Every kind's words, byte for byte: protocol errors go out as close reasons and all of
// them reach the player's console, so each text here is pinned as the program prints it.
TEST(Failure, EveryKindHasItsExactWords)
{
  struct row {
    failure kind;
    // Values in the order the message uses them, from none to three. They go in as they stand:
    // quotes belong to the detail, as in "close", while the opcode( ) around 3 comes from the
    // kind's own words.
    std::vector<std::string> details;
    std::string text;
  };
  // The loop visits only what is listed here, so a new kind goes untested until it gets a row.
  const row rows[] = {
      {failure::rsv_bits_set, {"true", "false", "true"}, "received header with unexpected rsv bits set: true:false:true"},
      {failure::negative_length, {"-1"}, "received negative payload length: -1"},
      {failure::control_too_long, {"126"}, "received control frame payload with invalid length: 126"},
      {failure::control_fragmented, {}, "received fragmented control frame"},
      {failure::unknown_opcode, {"3"}, "received unknown opcode opcode(3)"},
      {failure::continuation_outside_message, {}, "received continuation frame without text or binary frame"},
      {failure::message_unfinished, {}, "received new data message without finishing the previous message"},
      {failure::masked_data_frame, {}, "received masked data frame from server"},
      {failure::read_limited, {"32769"}, "read limited at 32769 bytes"},
      {failure::invalid_close_payload, {"invalid status code StatusCode(999)"},
       "received invalid close payload: invalid status code StatusCode(999)"},
      {failure::close_payload_too_small, {"\"\\x03\""},
       "close payload \"\\x03\" too small, cannot even contain the 2 byte status code"},
      {failure::invalid_status_code, {"StatusCode(1005)"}, "invalid status code StatusCode(1005)"},
      {failure::peer_closed, {"StatusGoingAway", "\"bye\""}, "status = StatusGoingAway and reason = \"bye\""},
      {failure::use_of_closed_connection, {}, "use of closed network connection"},
      {failure::masking_key_unavailable, {}, "failed to generate masking key"},
      {failure::ping_failed, {}, "failed to ping"},
      {failure::pong_wait_failed, {}, "failed to wait for pong"},
      {failure::status_not_101, {"403"}, "expected handshake response status code 101 but got 403"},
      {failure::connection_not_upgrade, {"\"close\""},
       "WebSocket protocol violation: Connection header \"close\" does not contain Upgrade"},
      {failure::upgrade_not_websocket, {"\"h2c\""},
       "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket"},
      {failure::accept_mismatch, {"\"x\"", "\"k\""}, "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"x\", key \"k\""},
      {failure::unexpected_protocol, {"\"chat\""},
       "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\""},
      // The misspelling is the program's own text.
      {failure::unsupported_extensions, {"[{name:x params:[]}]"},
       "WebSocket protcol violation: unsupported extensions from server: [{name:x params:[]}]"},
      {failure::dial_failed, {}, "failed to WebSocket dial"},
      {failure::key_unavailable, {}, "failed to generate Sec-WebSocket-Key"},
      {failure::random_source_failed, {}, "random source failed"},
      {failure::handshake_request_failed, {}, "failed to send handshake request"},
      {failure::request_to, {"\"ws://h/\""}, "Get \"ws://h/\""},
  };
  for (const auto& r : rows) {
    // The views point into the row's own strings, which outlive the loop body.
    std::vector<std::string_view> views(r.details.begin(), r.details.end());
    std::string text;
    // A braced list has its length fixed in the source, so the number of details has to pick the
    // call at run time. The default passes exactly three; a row with four would need a case of its
    // own.
    switch (views.size()) {
    case 0: text = ws::failure_text(r.kind); break;
    case 1: text = ws::failure_text(r.kind, {views[0]}); break;
    case 2: text = ws::failure_text(r.kind, {views[0], views[1]}); break;
    default: text = ws::failure_text(r.kind, {views[0], views[1], views[2]}); break;
    }
    // EXPECT rather than ASSERT, so one wrong text does not hide mismatches in later rows.
    EXPECT_EQ(text, r.text);
  }
}

TEST(Failure, WrapsPutTheOuterWordsFirst)
{
  error inner("context deadline exceeded");
  // The inner call runs first and puts the pong text before the cause; the outer one then puts the
  // ping text before both, with a colon and a space at each joint.
  EXPECT_EQ(ws::wrap(ws::wrap(inner, failure::pong_wait_failed), failure::ping_failed).text(),
            "failed to ping: failed to wait for pong: context deadline exceeded");
  // Wrapping the same error again also shows that the nested wraps above left its text unchanged.
  EXPECT_EQ(ws::wrap(inner, failure::request_to, {"\"wss://b/\""}).text(), "Get \"wss://b/\": context deadline exceeded");
  // A failure without a cause must still test true, as callers that check an error as a condition
  // would need.
  EXPECT_TRUE(ws::fail(failure::control_fragmented));
}
