/*
 * Checks the WebSocket frame code at byte level: header encoding and decoding, the wording of
 * header violations, payload masking, and close payloads in both directions. Expected bytes are
 * written out by hand or computed one at a time, so an error shared by an encoder and its decoder
 * would still show. The cases sit on the limits where the length form, or the verdict on a status
 * code, changes.
 */
#include "websocket/close_status.hpp"
#include "websocket/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

using ws::frame_header;

TEST(FrameHeader, EncodesTheShortestLengthFormAndDecodesBack)
{
  struct sample {
    uint64_t length;
    std::vector<uint8_t> head;  // without the mask key
  };
  // The second byte is the mask bit 0x80 plus a 7-bit length: 125 gives 0xfd. A 126 there (0xfe)
  // announces a 16-bit length, and 127 (0xff) a 64-bit one, both with the high byte first.
  const sample cases[] = {
      {0, {0x82, 0x80}},
      {125, {0x82, 0xfd}},
      {126, {0x82, 0xfe, 0x00, 0x7e}},
      {65535, {0x82, 0xfe, 0xff, 0xff}},
      {65536, {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0}},
      {0x0102030405060708ull, {0x82, 0xff, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    frame_header h;
    h.op = 2;
    h.masked = true;
    h.length = c.length;
    h.key = {0xa, 0xb, 0xc, 0xd};
    uint8_t out[ws::max_header_size];
    size_t n = ws::encode_header(h, out);
    std::vector<uint8_t> expected = c.head;
    expected.insert(expected.end(), {0xa, 0xb, 0xc, 0xd});
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected) << c.length;
    // The first two bytes alone must give the full header size, mask key included: for length 126
    // that is 2 + 2 + 4 = 8.
    EXPECT_EQ(ws::header_size(out[0], out[1]), n);
    frame_header back = ws::decode_header(out);
    EXPECT_EQ(back.length, c.length);
    EXPECT_TRUE(back.fin && back.masked && back.op == 2);
    EXPECT_EQ(back.key, h.key);
  }
}

TEST(FrameHeader, ViolationsAreNamed)
{
  // Spreads a frame's first byte over the header fields: 0x82 is fin with opcode 2, and 0xa2 adds
  // rsv2. The header is built directly, so violations are tested apart from decoding.
  auto header = [](uint8_t b0, uint64_t len) {
    frame_header h;
    h.fin = b0 & 0x80;
    h.rsv1 = b0 & 0x40;
    h.rsv2 = b0 & 0x20;
    h.rsv3 = b0 & 0x10;
    h.op = b0 & 0x0f;
    h.length = len;
    return h;
  };
  struct sample {
    uint8_t b0;
    uint64_t len;
    const char* why;  // nullptr: well formed
  };
  const sample cases[] = {
      {0x82, 10, nullptr},
      {0x02, 10, nullptr},
      {0x89, 125, nullptr},
      {0xa2, 0, "received header with unexpected rsv bits set: false:true:false"},
      {0x91, 0, "received header with unexpected rsv bits set: false:false:true"},
      {0x87, 0, "received unknown opcode opcode(7)"},
      {0x8f, 0, "received unknown opcode opcode(15)"},
      {0x88, 126, "received control frame payload with invalid length: 126"},
      {0x0a, 0, "received fragmented control frame"},
      // The largest length a 64-bit field may hold, and the first one it may not.
      {0x82, 0x7fffffffffffffff, nullptr},
      {0x82, 0x8000000000000000, "received negative payload length: -9223372036854775808"},
      {0x82, 0xffffffffffffffff, "received negative payload length: -1"},
      // The RSV bits are named first, whatever the length.
      {0xc2, 0xffffffffffffffff, "received header with unexpected rsv bits set: true:false:false"},
  };
  for (const auto& c : cases) {
    auto why = ws::header_violation(header(c.b0, c.len));
    if (c.why)
      EXPECT_EQ(why.value_or("<none>"), c.why);
    else
      EXPECT_FALSE(why) << *why;
  }
}

// The offset is the position in the payload where the data begins, so a payload masked in parts
// stays in step with the key. At offset 3 the first byte takes key[3] and the next key[0]. The 37
// bytes are no multiple of 4, which leaves a tail behind whole-word steps.
TEST(FrameMask, MaskingFromAnyOffsetMatchesByteWiseMasking)
{
  ws::mask_key key{0x12, 0x34, 0x56, 0x78};
  std::vector<uint8_t> data(37);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i);
  for (uint64_t offset : {0, 1, 2, 3, 5}) {
    auto masked = data;
    ws::apply_mask(key, offset, masked.data(), masked.size());
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(masked[i], data[i] ^ key[(offset + i) % 4]) << offset << " " << i;
  }
}

TEST(ClosePayload, ParsesAcceptedStatusesAndRefusesTheRest)
{
  auto parse = [](std::vector<uint8_t> p) { return ws::parse_close_payload(p); };
  // An empty payload is valid and reads as 1005, yet the same code written in a payload is refused
  // below.
  auto [empty, e0] = parse({});
  EXPECT_FALSE(e0);
  EXPECT_EQ(empty.code, 1005);

  auto [normal, e1] = parse({0x03, 0xe8, 'o', 'k'});
  EXPECT_FALSE(e1);
  EXPECT_EQ(normal.code, 1000);
  EXPECT_EQ(normal.reason, "ok");

  EXPECT_EQ(parse({0x07}).err.text(),
            "close payload \"\\a\" too small, cannot even contain the 2 byte status code");

  struct status_case {
    uint16_t code;
    bool accepted;
  };
  // Pairs on both sides of each limit, such as 999 and 1000 or 4999 and 5000, with the refused
  // codes inside the range.
  const status_case statuses[] = {{999, false},  {1000, true},  {1003, true},  {1004, false}, {1005, false},
                                  {1006, false}, {1007, true},  {1014, true},  {1015, false}, {2999, false},
                                  {3000, true},  {4999, true},  {5000, false}};
  for (auto [code, accepted] : statuses) {
    // The code travels high byte first: 1000 is 0x03e8, sent as 0x03 then 0xe8.
    auto r = parse({static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
    EXPECT_EQ(!r.err, accepted) << code;
    if (!accepted) {
      EXPECT_EQ(r.err.text(), "invalid status code " + ws::status_name(code));
    }
  }
  EXPECT_EQ(ws::status_name(1005), "StatusNoStatusRcvd");
  EXPECT_EQ(ws::status_name(4000), "StatusCode(4000)");
}

// Mirrors the parser: a default status becomes zero bytes, not a written code, while 1009 becomes
// 0x03 0xf1 followed by the reason.
TEST(ClosePayload, EncodesNoStatusAsEmpty)
{
  EXPECT_TRUE(ws::encode_close_payload({}).empty());
  EXPECT_EQ(ws::encode_close_payload({1009, "big"}), (std::vector<uint8_t>{0x03, 0xf1, 'b', 'i', 'g'}));
}
