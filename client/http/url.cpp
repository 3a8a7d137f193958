#include "http/url.hpp"

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "http/host_name.hpp"
#include "http/percent.hpp"
#include "http/url_reference.hpp"

#include <charconv>
#include <exception>
#include <stdexcept>

namespace urls = boost::urls;

namespace ws {

namespace {

// What request_target and shown_url send of a query held by held_query.
std::string sent_query(std::string_view held)
{
  return escaped_unless(decoded(held), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > ' ' && b < 0x7f;
  });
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

// Boost.URL reports what a URL cannot hold by throwing. The checks of parse_reference
// leave it nothing to throw for, but should one be missed, it is a refused URL, never the
// program's end.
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
