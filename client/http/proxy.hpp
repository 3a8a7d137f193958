#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which proxy, if any, carries a request, from the usual environment variables:
// HTTPS_PROXY for https, HTTP_PROXY for http, NO_PROXY for the exceptions (upper-case
// names before lower-case ones). The rules are plain data and functions, read once.
// A proxy is an HTTP proxy (http://, or a value without a scheme), an HTTP proxy reached
// over TLS (https://), or a SOCKS5 proxy (socks5:// resolves names here, socks5h:// has
// the proxy resolve them).
namespace ws {

struct proxy_settings {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
};

// The variables as the process has them now.
proxy_settings proxy_settings_from_environment();

class proxy_rules {
public:
  explicit proxy_rules(const proxy_settings& s);

  // The proxy for a request to `target` (scheme http or https, host already in ASCII
  // form), or nothing for a direct connection.
  std::optional<boost::urls::url> proxy_for(const boost::urls::url& target) const;

private:
  struct exception {
    enum { everything, block, address, domain } kind;
    std::vector<uint8_t> ip;  // block and address: 4 or 16 bytes
    unsigned prefix = 0;      // block
    std::string host;         // domain, starting with "."
    bool also_itself = false; // domain: "example.com" covers itself, ".example.com" does not
    std::string port;         // empty: any port
  };

  bool excluded(const std::string& host, const std::string& port) const;

  std::optional<boost::urls::url> https_;
  std::optional<boost::urls::url> http_;
  std::vector<exception> exceptions_;
};

// A proxy value as a URL, its scheme in lower case: without a scheme it names an HTTP
// proxy. A value without a host yields nothing. A scheme the program does not speak is
// kept, so that the dial fails and names it rather than going round the proxy.
std::optional<boost::urls::url> parse_proxy(std::string_view value);

enum class proxy_kind { http, https, socks5, socks5h, unsupported };
proxy_kind kind_of_proxy(const boost::urls::url& proxy);
// The port a proxy URL without one is reached on: 80, 443 or 1080.
uint16_t default_proxy_port(proxy_kind kind);

}  // namespace ws
