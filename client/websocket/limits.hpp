#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The WebSocket connection's sizes and timings, each with the reason for its value.
namespace ws {

// The time limits a connection keeps to. The defaults are the program's; tests pass
// shorter ones so that a closing handshake takes milliseconds.
struct link_timings {
  // Reading a control frame's payload and answering a ping, from its header on: a
  // control frame is at most 125 bytes, so a bridge that takes longer is stalled.
  std::chrono::steady_clock::duration control = std::chrono::seconds(5);
  // Writing a close frame, ours or the answer to the peer's: as long as any other write.
  std::chrono::steady_clock::duration close_write = std::chrono::seconds(5);
  // The normal closure waits this long for the peer's close frame: a live bridge answers
  // within a round trip, and a player closing a session waits no longer.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(5);
  // A second close waits this long for the first to drop the transport: the first's
  // write and wait, with room to spare.
  std::chrono::steady_clock::duration second_close = std::chrono::seconds(15);
  // A ping frame must be written within this, besides its own context: as long as any
  // other write.
  std::chrono::steady_clock::duration ping_write = std::chrono::seconds(5);
};

// What one RFC 6455 client accepts per message until told otherwise: the figure clients
// in the wild use, and well above any game datagram we carry by default.
inline constexpr uint64_t default_read_limit = 32768;

// The receive buffer's size for a read into an empty buffer. A game repeats its datagram
// sizes, so a frame like the last one fits in one read; frames that came a few at a time
// get room for twice what they took, so that they take one read, not a small one and then
// a burst one. While bytes queue up faster than a buffer takes them, a read takes many
// frames at once. Once reads bring a frame at a time again the buffer shrinks back: a
// connection that idles between single small frames holds the small size, not the largest
// burst it saw. A burst read takes a few hundred small frames, so the reads cost little
// beside them. Payloads larger than a burst read are read straight into the message.
inline constexpr size_t small_read = 512;
inline constexpr size_t burst_read = 16384;

// A reader lets the rest of the program run once it has read this much since its last
// turn: a few dozen game datagrams, or about 64 control frames, which count as 1 KiB each
// whatever their size, since their cost is the frame, not its bytes.
inline constexpr uint64_t turn_work = 64 * 1024;
// Every call on the transport counts as this much work, however few bytes it brings: a
// bridge that sends a byte per TLS record costs a call per byte, and gets at most
// turn_work / read_call_work = 128 calls before the rest of the program runs.
inline constexpr uint64_t read_call_work = 512;
inline constexpr uint64_t frame_work = 1024;

// Masking keys come from OpenSSL's generator, drawn for many frames at a time: each call
// to it takes a lock and asks the system for the process id, which costs more than the
// frame itself. 1,024 keys per draw.
inline constexpr size_t key_draw = 4096;

}  // namespace ws
