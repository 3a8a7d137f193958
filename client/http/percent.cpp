/*
 * Reads and writes %XX escapes byte by byte; decoding and checking both ask is_escape what counts
 * as one, so a % that check_escapes reports is one that decoded leaves as it stands.
 */
#include "http/percent.hpp"

#include "base/quote.hpp"

namespace ws {

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

}  // namespace

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void append_escaped(std::string& out, unsigned char c)
{
  out += '%';
  out += upper_hex[c >> 4];
  out += upper_hex[c & 15];
}

bool is_escape(std::string_view s, size_t i)
{
  // Both digits must lie inside s: for "%4" at i = 0, i + 2 equals the size, so it is refused
  // before anything past the end is read.
  return i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

std::string decoded(std::string_view s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && is_escape(s, i)) {
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The output is not scanned again, so "%2541" yields
      // "%41", not "A".
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

error escape_error(std::string_view s, size_t i)
{
  return error("invalid URL escape " + quote(s.substr(i, 3)));
}

error check_escapes(std::string_view s)
{
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && !is_escape(s, i))
      return escape_error(s, i);
  return {};
}

std::string escape_non_ascii(std::string_view text)
{
  return escaped_unless(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace ws
