#include "http/host_name.hpp"

#include "base/ascii.hpp"
#include "base/quote.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <idn2.h>
#endif

#include <optional>
#include <string>
#include <string_view>

namespace urls = boost::urls;

namespace ws {

namespace {

// The characters that IDNA2003 (the Windows IdnToAscii) and UTS #46 non-transitional
// processing (libidn2, and Go's and browsers' lookups) map to different names: ß becomes
// "ss" and ς "σ" in the one and stays itself in the other, the two joiners vanish in the one
// and stay (where their context allows) in the other, and ẞ maps to "ss" in older tables
// (libidn2 2.3.3's: "STRAẞE.de" is strasse.de there, "straße.de" xn--strae-oqa.de) and to ß
// from Unicode 15.1 on. Mapping them on Windows as libidn2 does would need the whole UTS #46
// table and its joiner contexts, which Windows does not offer; dialling "strasse.de" for
// "straße.de" would reach another owner's host. So both builds refuse such a name, and the
// xn-- form, which both send as written, reaches the one meant.
std::optional<std::string_view> deviation(std::string_view name)
{
  for (std::string_view c : {"\u00df", "\u1e9e", "\u03c2", "\u200c", "\u200d"})
    if (name.find(c) != std::string_view::npos)
      return c;
  return std::nullopt;
}

error invalid_host(const std::string& name, std::string_view why = {})
{
  std::string text = "invalid host name " + quote(name);
  if (!why.empty())
    text.append(": ").append(why);
  return error(std::move(text));
}

}  // namespace

error to_ascii_host(urls::url& u)
{
  if (u.host_type() != urls::host_type::name)
    return {};
  std::string name = u.host();
  bool ascii = true;
  for (unsigned char c : name)
    ascii = ascii && c < 0x80;
  if (ascii)
    return {};
  if (auto c = deviation(name))
    return invalid_host(name, quote(*c) + " maps to different names under IDNA2003 and UTS #46; write the name in its xn-- form");
  std::string ascii_name;
#ifdef _WIN32
  int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(wide_len > 0 ? wide_len : 0), L'\0');
  wchar_t punycode[256];
  int n = wide_len > 0 ? MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), wide_len) : 0;
  n = n > 0 ? IdnToAscii(IDN_USE_STD3_ASCII_RULES, wide.data(), n, punycode, 256) : 0;
  if (n <= 0)
    return invalid_host(name);
  for (wchar_t c : std::wstring_view(punycode, static_cast<size_t>(n)))
    ascii_name += c < 0x80 ? static_cast<char>(c) : '?';  // refused below
#else
  // Not IDN2_USE_STD3_ASCII_RULES: libidn2 2.3.3 drops the characters that rule disallows
  // instead of failing ("é/x" becomes "éx"), which would dial another host. The rule is
  // applied to the answer below instead.
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK)
    return invalid_host(name, idn2_strerror(rc));
  ascii_name = out;
  idn2_free(out);
#endif
  // STD3's rule on both builds, as Windows applies it and Go's lookups do: letters, digits
  // and hyphens. Nothing else reaches set_encoded_host, which throws for what a host
  // cannot hold.
  for (char c : ascii_name)
    if (!ascii_alnum(c) && c != '-' && c != '.')
      return invalid_host(name, quote(std::string(1, c)) + " is not allowed in a host name");
  u.set_encoded_host(ascii_name);
  return {};
}
}  // namespace ws
