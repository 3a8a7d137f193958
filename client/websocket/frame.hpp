#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The frame header of RFC 6455 section 5.2, as plain data, and its codec.
namespace ws {

enum class opcode : uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

using mask_key = std::array<uint8_t, 4>;

struct frame_header {
  bool fin = true;
  bool rsv1 = false, rsv2 = false, rsv3 = false;
  uint8_t op = 0;  // raw, so that unknown opcodes can be named in errors
  bool masked = false;
  uint64_t length = 0;
  mask_key key{};
};

// Two fixed bytes, up to eight of extended length, four of mask.
inline constexpr size_t max_header_size = 14;
// RFC 6455 5.5: control frames carry at most this much.
inline constexpr uint64_t max_control_payload = 125;

inline bool is_control(uint8_t op) { return (op & 0x8) != 0; }

// Writes `h` in the shortest length form into `out`; returns the bytes written.
size_t encode_header(const frame_header& h, uint8_t* out);

// The whole header size announced by its first two bytes.
size_t header_size(uint8_t b0, uint8_t b1);

// Decodes a header of header_size(p[0], p[1]) bytes.
frame_header decode_header(const uint8_t* p);

// Why a header from the server is refused, or nothing when it is well formed. Opcode
// sequencing (continuations) is the reader's business; this sees one header alone.
std::optional<std::string> header_violation(const frame_header& h);

// XORs `n` bytes with the key, starting `offset` bytes into the masked payload.
void apply_mask(const mask_key& key, uint64_t offset, uint8_t* p, size_t n);

}  // namespace ws
