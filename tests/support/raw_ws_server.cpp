/*
 * Plays the server's side of a WebSocket connection over a tcp_conn. A test takes the client's
 * upgrade request with take_request, which leaves the answer to it, or has answer_handshake reply
 * at once. After that, read_frame parses the client's frames, and server_frame and close_payload
 * build bytes for the test to write. Header lookups go through fields_of, which keeps fields in
 * the order sent.
 */
#include "support/raw_ws_server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace {

std::string lower(std::string_view s)
{
  std::string out(s);
  // The cast to unsigned char is needed: tolower is undefined for negative values other than EOF.
  for (char& ch : out)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

head_fields fields_of(std::string_view head)
{
  head_fields out;
  // Starts at the end of the first line, so the request line is not taken for a field.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    // On a last line without a line break `end` is npos; substr then clamps to what is left, and
    // the loop ends.
    std::string_view line = head.substr(at + 2, end - at - 2);
    // Splits at the first colon, so "Host: a:80" keeps "a:80" whole. The blank line that ends the
    // head has no colon and adds nothing.
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    at = end;
  }
  return out;
}

// Names match whatever their case, and a repeated field yields each of its values in order.
std::vector<std::string> field_values(const head_fields& fields, std::string_view name)
{
  std::vector<std::string> out;
  for (const auto& [n, v] : fields)
    if (lower(n) == lower(name))
      out.push_back(v);
  return out;
}

// An absent field and an empty one both give ""; use field_values to tell them apart.
std::string field_value(std::string_view head, std::string_view name)
{
  auto values = field_values(fields_of(head), name);
  return values.empty() ? "" : values.front();
}

std::string accept_for(std::string_view key)
{
  // The key is joined as the text the client sent, not decoded, with the suffix the WebSocket
  // standard fixes.
  std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // A 20-byte digest makes 4 * 7 = 28 characters, plus one for the NUL that EVP_EncodeBlock adds
  // and does not count in `n`.
  char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
  return std::string(out, static_cast<size_t>(n));
}

std::string handshake_answer(std::string_view key)
{
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept_for(key) + "\r\n\r\n";
}

std::optional<dial_request> take_request(tcp_listener& server, std::chrono::milliseconds timeout)
{
  // The timeout applies to the accept and again to the read, so the call may take twice as long.
  auto conn = server.accept(timeout);
  if (!conn)
    return std::nullopt;
  auto head = conn->read_until("\r\n\r\n", timeout);
  if (!head)
    return std::nullopt;
  std::string key = field_value(*head, "Sec-WebSocket-Key");
  // Bytes that came after the head move along inside the connection.
  return dial_request{std::move(*conn), std::move(*head), std::move(key)};
}

std::optional<std::string> answer_handshake(tcp_conn& c, std::chrono::milliseconds timeout)
{
  auto request = c.read_until("\r\n\r\n", timeout);
  if (!request)
    return std::nullopt;
  c.write(handshake_answer(field_value(*request, "Sec-WebSocket-Key")));
  return request;
}

// `timeout` bounds the wait for the first two bytes, `rest` each later part on its own. When a
// later part is missing, the header is already consumed, so another call would not start at a
// frame's beginning.
std::optional<raw_frame> read_frame(tcp_conn& c, std::chrono::milliseconds timeout, std::chrono::milliseconds rest)
{
  auto head = c.read_exact(2, timeout);
  if (!head)
    return std::nullopt;
  raw_frame f;
  auto b0 = static_cast<uint8_t>((*head)[0]), b1 = static_cast<uint8_t>((*head)[1]);
  f.first = b0;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7f;
  if (len >= 126) {
    auto ext = c.read_exact(len == 126 ? 2 : 8, rest);
    if (!ext)
      return std::nullopt;
    len = 0;
    // The length is big-endian: 0x01 0x2c gives 300.
    for (char ch : *ext)
      len = len << 8 | static_cast<uint8_t>(ch);
  }
  std::string key(4, '\0');
  if (f.masked) {
    auto k = c.read_exact(4, rest);
    if (!k)
      return std::nullopt;
    key = *k;
  }
  auto payload = c.read_exact(static_cast<size_t>(len), rest);
  if (!payload)
    return std::nullopt;
  f.payload = std::move(*payload);
  for (size_t i = 0; i < f.payload.size(); ++i)
    f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

std::string server_frame(uint8_t first, std::string_view payload)
{
  std::string f{static_cast<char>(first)};
  // Lengths over 125 go into extra bytes: 200 is sent as 126, 0x00, 0xc8. The mask bit stays
  // clear.
  if (payload.size() <= 125) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>(uint64_t(payload.size()) >> (8 * i) & 0xff);
  }
  return f.append(payload);
}

std::string close_payload(uint16_t code, std::string_view reason)
{
  // Code 1000 becomes 0x03 0xe8. This is the payload alone; server_frame puts the header on.
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p.append(reason);
}
