#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/answer.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// One HTTP request and its answer, on a connection of its own: straight to the server, or
// through the proxy the environment names for its URL (an HTTP proxy, perhaps over TLS:
// a CONNECT tunnel for https, the whole URL as target for http; a SOCKS5 proxy's
// connection), then TLS for https.
namespace ws {

// The product token sent as User-Agent, to proxies and to the bridge.
inline constexpr std::string_view user_agent = "brisalto-bridge/1.0";

// Writes the request's bytes: `target` is the path and query, or the absolute URL when a
// proxy forwards the request; `host` the Host header; `extra_headers` whole lines ending
// in CRLF that must go with it (a proxy's credentials).
using request_writer =
    std::function<std::string(std::string_view target, std::string_view host, std::string_view extra_headers)>;

struct exchange_result {
  std::unique_ptr<transport> t;  // the connection, positioned after the answer's head
  answer a;
};

// Fails with the connection's, the proxy's ("proxyconnect tcp: ..." for an HTTP proxy,
// "socks connect tcp PROXY->HOST:PORT: ..." for SOCKS5), the TLS layer's or the answer
// reader's failure, or the end of `ctx`.
boost::asio::awaitable<result<exchange_result>> exchange(const context& ctx, const boost::urls::url& u,
                                                         const request_writer& write_request);

}  // namespace ws
