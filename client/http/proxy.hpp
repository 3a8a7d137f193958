#pragma once

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which HTTP proxy, if any, carries a request, from the usual environment variables:
// HTTPS_PROXY for https, HTTP_PROXY for http, NO_PROXY for the exceptions (upper-case
// names before lower-case ones). The rules are plain data and functions, read once.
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

// A proxy value as a URL: without a scheme it names an HTTP proxy. Only http proxies are
// usable; anything else yields nothing.
std::optional<boost::urls::url> parse_proxy(std::string_view value);

}  // namespace ws
