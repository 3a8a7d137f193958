/*
 * Converts frame headers to and from their wire bytes, judges a decoded header and masks payloads.
 * A reader needs two bytes for header_size, then as many as it announces before decode_header may
 * run; header_violation works on the result. None of these functions keeps state or checks a
 * buffer's size, so the caller must provide the room and the bytes.
 */
#include "websocket/frame.hpp"

#include "websocket/failure.hpp"

#include <cstring>

namespace ws {

size_t encode_header(const frame_header& h, uint8_t* out)
{
  out[0] = static_cast<uint8_t>((h.fin ? 0x80 : 0) | (h.rsv1 ? 0x40 : 0) | (h.rsv2 ? 0x20 : 0) |
                                (h.rsv3 ? 0x10 : 0) | (h.op & 0x0f));
  uint8_t mask_bit = h.masked ? 0x80 : 0;
  size_t n = 2;
  // A length up to 125 sits in the second byte itself; 126 and 127 announce two or eight more
  // bytes, high byte first. A length of 300 is written as 126, 1, 44.
  if (h.length <= 125) {
    out[1] = static_cast<uint8_t>(mask_bit | h.length);
  } else if (h.length <= 0xffff) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<uint8_t>(h.length >> 8);
    out[3] = static_cast<uint8_t>(h.length);
    n = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i)
      out[2 + i] = static_cast<uint8_t>(h.length >> (56 - 8 * i));
    n = 10;
  }
  if (h.masked) {
    std::memcpy(out + n, h.key.data(), 4);
    n += 4;
  }
  return n;
}

// The first byte has no influence on the size. A second byte of 0xFE means masked with a 16-bit
// length: 2 + 2 + 4 = 8 bytes.
size_t header_size(uint8_t, uint8_t b1)
{
  size_t n = 2;
  uint8_t len7 = b1 & 0x7f;
  if (len7 == 126)
    n += 2;
  else if (len7 == 127)
    n += 8;
  if (b1 & 0x80)
    n += 4;
  return n;
}

frame_header decode_header(const uint8_t* p)
{
  frame_header h;
  h.fin = p[0] & 0x80;
  h.rsv1 = p[0] & 0x40;
  h.rsv2 = p[0] & 0x20;
  h.rsv3 = p[0] & 0x10;
  h.op = p[0] & 0x0f;
  h.masked = p[1] & 0x80;
  uint8_t len7 = p[1] & 0x7f;
  size_t at = 2;
  if (len7 == 126) {
    h.length = uint64_t(p[2]) << 8 | p[3];
    at = 4;
  } else if (len7 == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i)
      h.length = h.length << 8 | p[2 + i];
    at = 10;
  } else {
    h.length = len7;
  }
  if (h.masked)
    std::memcpy(h.key.data(), p + at, 4);
  return h;
}

static std::string_view yes_no(bool b) { return b ? "true" : "false"; }

std::optional<std::string> header_violation(const frame_header& h)
{
  // These bits have a meaning only under a negotiated extension, and check_answer refuses an
  // answer that names one.
  if (h.rsv1 || h.rsv2 || h.rsv3)
    return failure_text(failure::rsv_bits_set, {yes_no(h.rsv1), yes_no(h.rsv2), yes_no(h.rsv3)});
  // RFC 6455 (5.2) keeps the top bit of a 64-bit length 0: taken as a length, it would
  // swallow every frame behind it as payload.
  if (h.length >> 63)
    return failure_text(failure::negative_length, {std::to_string(static_cast<int64_t>(h.length))});
  switch (h.op) {
  case 0: case 1: case 2:
    return std::nullopt;
  case 8: case 9: case 10:
    if (h.length > max_control_payload)
      return failure_text(failure::control_too_long, {std::to_string(h.length)});
    if (!h.fin)
      return failure_text(failure::control_fragmented);
    return std::nullopt;
  default:
    return failure_text(failure::unknown_opcode, {std::to_string(h.op)});
  }
}

// XOR undoes itself, so the same call with the same key and offset masks and unmasks.
void apply_mask(const mask_key& key, uint64_t offset, uint8_t* p, size_t n)
{
  // Rotate the key so that p[0] lines up with key[0], then go a word at a time.
  uint8_t k[8];
  // With offset 5 the pattern starts at key[1] and runs 1, 2, 3, 0, 1, 2, 3, 0. Eight is a
  // multiple of the key's four bytes, so one word fits each later step.
  for (int i = 0; i < 8; ++i)
    k[i] = key[(offset + i) & 3];
  uint64_t word;
  // memcpy allows any alignment of p, and since key and data are loaded alike, the machine's byte
  // order does not matter.
  std::memcpy(&word, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  // Here i starts at a multiple of 8, so i & 7 begins again at k[0].
  for (; i < n; ++i)
    p[i] ^= k[i & 7];
}

}  // namespace ws
