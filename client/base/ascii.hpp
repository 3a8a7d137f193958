#pragma once

#include <string>
#include <string_view>

// Letters, letter case and blanks the way protocols mean them: ASCII only, whatever the
// locale.

inline bool ascii_alpha(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool ascii_alnum(char c)
{
  return ascii_alpha(c) || (c >= '0' && c <= '9');
}

inline char ascii_lower(char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s)
{
  std::string out(s);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  return true;
}

// Without leading and trailing blanks and tabs.
inline std::string_view trim_blanks(std::string_view s)
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}
