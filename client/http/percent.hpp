#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

// Percent-escapes as URLs hold them (RFC 3986 2.1), read and written the way Go's net/url
// does: escapes are written in upper case, and a bad one is refused with net/url's words.
namespace ws {

// 0 to 15 for a hex digit, -1 for anything else.
int hex_value(char c);

// Appends c as %XX.
void append_escaped(std::string& out, unsigned char c);

// `s` with every byte that `keep` refuses written as %XX.
template <class Keep>
std::string escaped_unless(std::string_view s, Keep keep)
{
  std::string out;
  for (char c : s) {
    if (keep(c))
      out += c;
    else
      append_escaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

// Two hex digits after s[i], which is a '%'.
bool is_escape(std::string_view s, size_t i);

// `s` with each valid escape decoded; anything else is left as it is.
std::string decoded(std::string_view s);

// "invalid URL escape \"%zz\"": the % and at most two characters after it.
error escape_error(std::string_view s, size_t i);

// The first bad escape in `s`, or nothing.
error check_escapes(std::string_view s);

// Non-ASCII bytes are no part of a URI; escaped, they survive the parse and come back as
// UTF-8 in the decoded host.
std::string escape_non_ascii(std::string_view text);

}  // namespace ws
