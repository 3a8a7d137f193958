#include "http/url_reference.hpp"

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "http/percent.hpp"

#include <boost/url/parse.hpp>

#include <optional>

namespace urls = boost::urls;

namespace ws {

namespace {

bool is_in(char c, std::string_view set)
{
  return set.find(c) != std::string_view::npos;
}

// A URL cut where RFC 3986 (appendix B) and net/url cut it; nothing is checked yet.
struct pieces {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

pieces cut(std::string_view s)
{
  pieces p;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto mark = s.find('?'); mark != std::string_view::npos) {
    p.query = s.substr(mark + 1);
    s = s.substr(0, mark);
  }
  if (!s.empty() && ascii_alpha(s[0])) {
    size_t i = 1;
    while (i < s.size() && (ascii_alnum(s[i]) || is_in(s[i], "+-.")))
      ++i;
    if (i < s.size() && s[i] == ':') {
      p.scheme = s.substr(0, i);
      s.remove_prefix(i + 1);
    }
  }
  if (s.starts_with("//")) {
    size_t end = s.find('/', 2);
    p.authority = s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  p.path = s;
  return p;
}

bool valid_optional_port(std::string_view colon_port)
{
  if (colon_port.empty())
    return true;
  if (colon_port[0] != ':')
    return false;
  for (char c : colon_port.substr(1))
    if (c < '0' || c > '9')
      return false;
  return true;
}

// net/url's host rules. An escaped ASCII byte in a name is refused, %25 aside: "%00" would
// cut the name short where the resolver reads it as a C string, "%2F" or "%3A" would change
// where the name ends.
error check_host(std::string_view authority)
{
  std::string_view host = authority.substr(authority.rfind('@') + 1);  // npos + 1 is 0
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos)
      return error("missing ']' in host");
    if (!valid_optional_port(host.substr(close + 1)))
      return error("invalid port " + quote(host.substr(close + 1)) + " after host");
    // A zone names one of this machine's interfaces; the bridge is a server elsewhere,
    // and the URL's reader has no place for one.
    if (host.substr(0, close).find('%') != std::string_view::npos)
      return error("IPv6 zone in host " + quote(host.substr(0, close + 1)) + " is not supported");
    return {};  // the address itself is Boost.URL's to check
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && !valid_optional_port(host.substr(colon)))
    return error("invalid port " + quote(host.substr(colon)) + " after host");
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (!is_escape(host, i) || (hex_value(host[i + 1]) < 8 && host.substr(i, 3) != "%25"))
        return escape_error(host, i);
    } else if (c < 0x80 && !ascii_alnum(static_cast<char>(c)) && !is_in(static_cast<char>(c), "-_.~!$&'()*+,;=:[]<>\"")) {
      return error("invalid character " + quote(host.substr(i, 1)) + " in host name");
    }
  }
  return {};
}

// Bytes net/url leaves as they are in a path it escapes itself.
bool path_keeps(char c)
{
  return ascii_alnum(c) || is_in(c, "-_.~$&+,/:;=@");
}

// net/url's EscapedPath: the path as written when it is a valid escaped path, otherwise
// decoded and escaped afresh (a space as %20). Boost.URL holds no [ or ], which net/url
// leaves in a valid path; they go escaped, which a server decodes the same.
std::string escaped_path(std::string_view raw)
{
  bool valid = true;
  for (char c : raw)
    valid = valid && (path_keeps(c) || is_in(c, "!$&'()*+,;=:@[]%"));
  if (valid)
    return escaped_unless(raw, [](char c) { return c != '[' && c != ']'; });
  return escaped_unless(decoded(raw), path_keeps);
}

// What RFC 3986 lets a query or fragment hold without escapes.
bool query_keeps(char c)
{
  return ascii_alnum(c) || is_in(c, "-._~!$&'()*+,;=:@/?");
}

// The query as written, escaped whole so that decoding gives it back byte for byte.
std::string held_query(std::string_view raw)
{
  return escaped_unless(raw, query_keeps);
}

// The fragment, its escapes checked already, with what RFC 3986 refuses escaped; it is
// never sent.
std::string held_fragment(std::string_view raw)
{
  return escaped_unless(raw, [](char c) { return query_keeps(c) || c == '%'; });
}

}  // namespace

result<urls::url> parse_reference(std::string_view text)
{
  // net/url cuts the fragment off before it looks for control characters: one in the
  // fragment is kept, escaped, and the fragment is never sent.
  for (unsigned char c : text.substr(0, text.find('#')))
    if (c < 0x20 || c == 0x7f)
      return {{}, error("net/url: invalid control character in URL")};
  pieces p = cut(text);
  if (p.authority)
    if (auto err = check_host(*p.authority))
      return {{}, err};
  if (auto err = check_escapes(p.path))
    return {{}, err};
  if (p.fragment)
    if (auto err = check_escapes(*p.fragment))
      return {{}, err};

  std::string authority = p.authority ? escape_non_ascii(*p.authority) : std::string();
  std::string path = escaped_path(p.path);
  std::string held;
  if (p.scheme)
    held.append(*p.scheme).append(":");
  if (p.authority)
    held.append("//").append(authority);
  held += path;
  if (p.query)
    held.append("?").append(held_query(*p.query));
  if (p.fragment)
    held.append("#").append(held_fragment(*p.fragment));

  auto parsed = urls::parse_uri_reference(held);
  if (!parsed)
    return {{}, error(parsed.error().message())};
  // Boost.URL 1.81 ends a host early where an address is followed by more name ("1.2.3.4x",
  // "127.0.0.1%00") and reads the rest as the path, and a path of "//" reads as a host: what
  // it read must be what was cut, or another host would be dialled.
  if (parsed->has_authority() != p.authority.has_value() || parsed->encoded_authority() != authority ||
      parsed->encoded_path() != path)
    return {{}, error(p.authority ? "invalid authority " + quote(*p.authority) : "path " + quote(p.path) + " reads as a host")};
  return {urls::url(*parsed), {}};
}

}  // namespace ws
