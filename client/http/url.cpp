#include "http/url.hpp"

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "http/host_name.hpp"
#include "http/percent.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <exception>
#include <stdexcept>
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

// What request_target and shown_url send of a query held by held_query.
std::string sent_query(std::string_view held)
{
  return escaped_unless(decoded(held), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > ' ' && b < 0x7f;
  });
}

// A URL or relative reference read the way net/url reads it; the error is net/url's cause
// text, without the "parse" in front.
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

bool is_bridge_scheme(std::string_view lower)
{
  return lower == "ws" || lower == "wss" || lower == "http" || lower == "https";
}

}  // namespace

std::string shown_url(urls::url u)
{
  if (u.has_password())
    u.set_password("***");
  std::string out;
  if (u.has_scheme())
    out.append(u.scheme()).append(":");
  if (u.has_authority())
    out.append("//").append(u.encoded_authority());
  out.append(u.encoded_path());
  if (u.has_query())
    out.append("?").append(sent_query(u.encoded_query()));
  if (u.has_fragment())
    out.append("#").append(u.encoded_fragment());
  return out;
}

std::string http_scheme(std::string_view scheme)
{
  if (scheme == "ws")
    return "http";
  if (scheme == "wss")
    return "https";
  return std::string(scheme);
}

std::string request_target(const urls::url& u)
{
  std::string t(u.encoded_path());
  if (t.empty())
    t = "/";
  if (u.has_query())
    t += "?" + sent_query(u.encoded_query());
  return t;
}

namespace {

error url_failure(const error& why)
{
  return why.wrap("failed to parse url");
}

// `u` with another scheme. Boost.URL 1.81's set_scheme reads past its buffer for some
// URLs without a host (a path whose first segment holds a colon), so the URL is read
// again with the new scheme in front instead. Should the reading differ in host or path,
// the URL is refused (by the callers' catch), never dialled as something else.
urls::url with_scheme(const urls::url& u, std::string_view scheme)
{
  std::string text(scheme);
  text.append(u.buffer().substr(u.scheme().size()));
  urls::url again(text);
  if (again.has_authority() != u.has_authority() || again.encoded_host() != u.encoded_host() ||
      again.encoded_path() != u.encoded_path())
    throw std::invalid_argument("reads as another URL with scheme " + std::string(scheme));
  return again;
}

}  // namespace

// Boost.URL reports what a URL cannot hold by throwing. The checks above leave it nothing
// to throw for, but should one be missed, it is a refused URL, never the program's end.
result<urls::url> parse_bridge_url(std::string_view text)
try {
  auto [u, err] = parse_reference(text);
  if (err)
    return {{}, url_failure(error("parse " + quote(text) + ": " + err.text()))};
  std::string scheme = ascii_lower(u.scheme());
  if (!is_bridge_scheme(scheme))
    return {{}, error("unexpected url scheme: " + quote(scheme))};
  u = with_scheme(u, http_scheme(scheme));
  if (auto herr = to_ascii_host(u))
    return {{}, url_failure(herr)};
  return {std::move(u), {}};
} catch (const std::exception& e) {
  return {{}, url_failure(error("parse " + quote(text) + ": " + e.what()))};
}

result<urls::url> resolve_location(const urls::url& base, std::string_view location)
try {
  auto [ref, err] = parse_reference(location);
  urls::url next;
  if (err || !urls::resolve(base, ref, next))
    return {{}, error("failed to parse Location header " + quote(location)).wrap("Get " + quote(shown_url(base)))};
  std::string scheme = ascii_lower(next.scheme());
  if (!is_bridge_scheme(scheme))
    return {{}, error("unsupported protocol scheme " + quote(next.scheme())).wrap("Get " + quote(shown_url(next)))};
  if (!next.has_authority()) {
    // Nothing to dial: Go's HTTP client says so in these words.
    std::string shown = shown_url(next);
    shown.replace(0, next.scheme().size(), http_scheme(scheme));
    return {{}, error("http: no Host in request URL").wrap("Get " + quote(shown))};
  }
  next = with_scheme(next, http_scheme(scheme));
  if (auto herr = to_ascii_host(next))
    return {{}, herr.wrap("Get " + quote(shown_url(next)))};
  return {std::move(next), {}};
} catch (const std::exception& e) {
  return {{}, error("failed to parse Location header " + quote(location) + ": " + e.what())
                .wrap("Get " + quote(shown_url(base)))};
}

result<uint16_t> port_of(const urls::url& u, uint16_t fallback)
{
  if (!u.has_port() || u.port().empty())
    return {fallback, {}};
  std::string_view digits = u.port();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
    return {0, error("address " + std::string(digits) + ": invalid port")};
  return {static_cast<uint16_t>(value), {}};
}

}  // namespace ws
