/*
 * Turns proxy settings into a decision per URL: a proxy or a direct connection. The proxy_rules
 * constructor parses both proxy values and sorts the no_proxy list into typed exceptions;
 * proxy_for then only reads them. It picks the proxy by the target's scheme, lets localhost and
 * loopback addresses go direct, and asks excluded last. List entries and target hosts are both
 * lower-cased and their addresses reduced to bytes by ip_bytes, so that plain comparisons suffice.
 */
#include "http/proxy.hpp"

#include "base/ascii.hpp"
#include "base/ip_literal.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace ws {

namespace {

std::string env(const char* upper, const char* lower_name)
{
  // An upper-case variable that is set but empty counts as unset, so the lower-case one still gets
  // its turn.
  if (const char* v = std::getenv(upper); v && *v)
    return v;
  if (const char* v = std::getenv(lower_name))
    return v;
  return {};
}

std::optional<std::vector<uint8_t>> ip_bytes(std::string_view text)
{
  auto literal = ip_literal(text);
  if (!literal)
    return std::nullopt;
  auto a = *literal;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

bool in_block(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& block, unsigned prefix)
{
  // IPv4 and IPv6 never match each other. Equal sizes also keep the indexing below in range, as
  // the constructor admits no prefix longer than its address.
  if (ip.size() != block.size())
    return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    // Bits are taken from the highest down: a /12 compares the whole first byte and the upper four
    // bits of the second.
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((ip[bit / 8] & m) != (block[bit / 8] & m))
      return false;
  }
  return true;
}

// "host:port" or "[v6]:port" into its parts; false when there is no port.
bool split_host_port(std::string_view s, std::string& host, std::string& port)
{
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view h = s.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']')
      return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    // Every failing return leaves host and port untouched; the constructor relies on this to keep
    // the whole entry as host with an empty port.
    return false;  // a bare IPv6 address
  }
  host = h;
  port = s.substr(colon + 1);
  return true;
}

}  // namespace

proxy_settings proxy_settings_from_environment()
{
  return {env("HTTPS_PROXY", "https_proxy"), env("HTTP_PROXY", "http_proxy"), env("NO_PROXY", "no_proxy")};
}

std::optional<urls::url> parse_proxy(std::string_view value)
{
  value = trim_blanks(value);
  if (value.empty())
    return std::nullopt;
  auto parsed = urls::parse_uri(value);
  if (!parsed || !parsed->has_authority()) {
    std::string with_scheme = "http://" + std::string(value);
    parsed = urls::parse_uri(with_scheme);
    if (!parsed)
      return std::nullopt;
    urls::url u = *parsed;
    return u.host().empty() ? std::nullopt : std::optional<urls::url>(u);
  }
  urls::url u = *parsed;
  if (u.host().empty())
    return std::nullopt;
  u.set_scheme(ascii_lower(u.scheme()));
  return u;
}

proxy_kind kind_of_proxy(const urls::url& proxy)
{
  std::string_view scheme = proxy.scheme();
  if (scheme == "http")
    return proxy_kind::http;
  if (scheme == "https")
    return proxy_kind::https;
  if (scheme == "socks5")
    return proxy_kind::socks5;
  if (scheme == "socks5h")
    return proxy_kind::socks5h;
  return proxy_kind::unsupported;
}

uint16_t default_proxy_port(proxy_kind kind)
{
  switch (kind) {
  case proxy_kind::https:
    return 443;
  case proxy_kind::socks5:
  case proxy_kind::socks5h:
    return 1080;
  default:
    return 80;
  }
}

proxy_rules::proxy_rules(const proxy_settings& s)
    : https_(parse_proxy(s.https_proxy)), http_(parse_proxy(s.http_proxy))
{
  std::string_view list = s.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string p = ascii_lower(trim_blanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty())
      continue;
    if (p == "*") {
      // Replaces the exceptions gathered so far and ends the reading, since nothing else in the
      // list can matter now.
      exceptions_ = {exception{exception::everything, {}, 0, {}, false, {}}};
      return;
    }
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto ip = ip_bytes(p.substr(0, slash));
      unsigned prefix = 0;
      std::string bits = p.substr(slash + 1);
      // At most three digits, so stoul cannot throw or overflow. The prefix is assigned inside the
      // condition below, then checked against the address: /33 on an IPv4 address drops the entry.
      bool numeric = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos;
      if (ip && numeric && (prefix = static_cast<unsigned>(std::stoul(bits))) <= ip->size() * 8)
        exceptions_.push_back({exception::block, *ip, prefix, {}, false, {}});
      continue;  // a malformed block names nothing
    }
    std::string host = p, port;
    if (split_host_port(p, host, port) && host.empty())
      continue;
    // "[::1]" without a port fails the split, because its last colon lies inside the brackets, and
    // so arrives here with them still on.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty())
      continue;
    if (auto ip = ip_bytes(host)) {
      exceptions_.push_back({exception::address, *ip, 0, {}, false, port});
      continue;
    }
    // "*.example.com" becomes ".example.com", covering subdomains only. A plain "example.com" gets
    // the same leading dot but sets also_itself, so it covers the bare name as well.
    if (host.rfind("*.", 0) == 0)
      host.erase(0, 1);
    bool itself = host.front() != '.';
    if (itself)
      host.insert(0, ".");
    exceptions_.push_back({exception::domain, {}, 0, host, itself, port});
  }
}

bool proxy_rules::excluded(const std::string& host, const std::string& port) const
{
  auto ip = ip_bytes(host);
  for (const auto& e : exceptions_) {
    switch (e.kind) {
    case exception::everything:
      return true;
    case exception::block:
      if (ip && in_block(*ip, e.ip, e.prefix))
        return true;
      break;
    case exception::address:
      if (ip && *ip == e.ip && (e.port.empty() || e.port == port))
        return true;
      break;
    case exception::domain: {
      // The leading dot in e.host makes the suffix start at a label: "a.example.com" matches
      // ".example.com", "badexample.com" does not.
      bool suffix = host.size() >= e.host.size() && host.compare(host.size() - e.host.size(), e.host.size(), e.host) == 0;
      if ((suffix || (e.also_itself && host == e.host.substr(1))) && (e.port.empty() || e.port == port))
        return true;
      break;
    }
    }
  }
  return false;
}

std::optional<urls::url> proxy_rules::proxy_for(const urls::url& target) const
{
  const auto& proxy = ascii_lower(target.scheme()) == "https" ? https_ : http_;
  if (!proxy)
    return std::nullopt;
  // An IPv6 host is taken without its brackets, the form in which the exceptions were parsed.
  std::string host = ascii_lower(target.host_type() == urls::host_type::ipv6 ? std::string(target.host_address())
                                                                       : std::string(target.encoded_host()));
  // The scheme's port is filled in so that an exception "example.com:443" also matches an https
  // URL that names no port.
  std::string port = target.has_port() ? std::string(target.port())
                                       : (ascii_lower(target.scheme()) == "https" ? "443" : "80");
  if (host == "localhost")
    return std::nullopt;
  if (auto address = ip_literal(host)) {
    // Unmapped first, because is_loopback on an IPv6 address holds for ::1 alone and would miss
    // ::ffff:127.0.0.1.
    if (address->is_v6() && address->to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address->to_v6());
    if (address->is_loopback())
      return std::nullopt;
  }
  if (excluded(host, port))
    return std::nullopt;
  return proxy;
}

}  // namespace ws
