#include "base/quote.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

struct rune_range {
  char32_t lo, hi;
};

// Code points Go's unicode.IsPrint rejects: controls, formatting characters, spaces other
// than U+0020, line and paragraph separators, surrogates, private use. Unassigned code points
// are listed only where they fill whole blocks or are noncharacters; a stray unassigned point
// elsewhere passes as printable, which costs nothing worse than an unescaped character.
constexpr rune_range non_printable[] = {
  {0x0000, 0x001f}, {0x007f, 0x00a0}, {0x00ad, 0x00ad},
  {0x0600, 0x0605}, {0x061c, 0x061c}, {0x06dd, 0x06dd}, {0x070f, 0x070f},
  {0x0890, 0x0891}, {0x08e2, 0x08e2}, {0x1680, 0x1680}, {0x180e, 0x180e},
  {0x2000, 0x200f}, {0x2028, 0x202f}, {0x205f, 0x206f}, {0x3000, 0x3000},
  {0xd800, 0xf8ff}, {0xfdd0, 0xfdef}, {0xfeff, 0xfeff}, {0xfff0, 0xfffb},
  {0xfffe, 0xffff}, {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0x1fffe, 0x1ffff}, {0x2fffe, 0x2ffff},
  {0x323b0, 0xe00ff}, {0xe01f0, 0x10ffff},
};

bool is_print(char32_t r)
{
  auto it = std::partition_point(std::begin(non_printable), std::end(non_printable),
                                 [r](const rune_range& g) { return g.hi < r; });
  return it == std::end(non_printable) || r < it->lo;
}

struct rune {
  char32_t value;
  std::size_t width; // 0 when s does not start with a valid UTF-8 sequence
};

// Go's utf8.DecodeRune acceptance: no overlong forms, no surrogates, nothing past U+10FFFF,
// no truncated sequence. Anything else must come out as \x escapes of single bytes.
rune decode(std::string_view s)
{
  auto byte = [s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  if (c < 0x80)
    return {c, 1};
  std::size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    r = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    r = c & 0x0f;
    lo = c == 0xe0 ? 0xa0 : lo;
    hi = c == 0xed ? 0x9f : hi;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    r = c & 0x07;
    lo = c == 0xf0 ? 0x90 : lo;
    hi = c == 0xf4 ? 0x8f : hi;
  } else {
    return {0, 0};
  }
  if (s.size() < n)
    return {0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    unsigned char x = byte(i);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xbf))
      return {0, 0};
    r = r << 6 | (x & 0x3f);
  }
  return {r, n};
}

void append_escape(std::string& out, char kind, char32_t v, int digits)
{
  static constexpr char hex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += hex[(v >> shift) & 0xf];
}

// Go's escapes, as strconv writes them: in `out`, s with quotes and backslashes escaped
// when `quoting`, and every character that is not printable escaped; with `ascii_only`,
// printable characters beyond ASCII too.
void append_escaped(std::string& out, std::string_view s, bool quoting, bool ascii_only)
{
  while (!s.empty()) {
    auto [r, width] = decode(s);
    if (width == 0) {
      append_escape(out, 'x', static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    if (quoting && (r == '"' || r == '\\')) {
      out += '\\';
      out += bytes;
    } else if (is_print(r) && (r < 0x80 || !ascii_only)) {
      out += bytes;
    } else {
      switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7f)
          append_escape(out, 'x', r, 2);
        else if (r < 0x10000)
          append_escape(out, 'u', r, 4);
        else
          append_escape(out, 'U', r, 8);
      }
    }
  }
}

} // namespace

std::string quote(std::string_view s)
{
  std::string out = "\"";
  append_escaped(out, s, true, false);
  out += '"';
  return out;
}

std::string escape_to_ascii(std::string_view s)
{
  std::string out;
  append_escaped(out, s, false, true);
  return out;
}
