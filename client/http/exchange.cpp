#include "http/exchange.hpp"

#include "base/base64.hpp"
#include "http/proxy.hpp"
#include "http/url.hpp"
#include "net/connect.hpp"
#include "net/limits.hpp"
#include "net/tls.hpp"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace ws {

namespace {

// The proxy variables are read once, at the first opening.
const proxy_rules& proxies()
{
  static const proxy_rules rules(proxy_settings_from_environment());
  return rules;
}

// The host as the connection and the TLS layer name it: an IPv6 address without brackets.
std::string connect_host(const urls::url& u)
{
  if (u.host_type() == urls::host_type::ipv6)
    return std::string(u.host_address());
  return std::string(u.encoded_host());
}

// "Proxy-Authorization: Basic ..." for a proxy URL with credentials; they go nowhere else.
std::string proxy_credentials(const urls::url& proxy)
{
  if (!proxy.has_userinfo())
    return {};
  std::string pair = std::string(proxy.user()) + ":" + std::string(proxy.password());
  return "Proxy-Authorization: Basic " + base64(reinterpret_cast<const uint8_t*>(pair.data()), pair.size()) + "\r\n";
}

// Asks an HTTP proxy for a tunnel to host:port.
asio::awaitable<error> open_tunnel(const context& ctx, transport& t, const urls::url& proxy,
                                   const std::string& authority)
{
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " +
                        std::string(user_agent) + "\r\n" + proxy_credentials(proxy) + "\r\n";
  if (auto err = co_await write_all(ctx, t, request))
    co_return err;
  auto [a, err] = co_await read_answer(ctx, t);
  if (err)
    co_return err;
  if (a.status != 200)
    co_return error("proxy refused the tunnel with status " + std::to_string(a.status));
  if (!a.rest.empty())
    co_return error("proxy sent bytes before the tunnel was open");
  co_return error{};
}

}  // namespace

asio::awaitable<result<exchange_result>> exchange(const context& ctx, const urls::url& u,
                                                  const request_writer& write_request)
{
  bool tls = u.scheme() == "https";
  std::string host = connect_host(u);
  auto [port, perr] = port_of(u, tls ? 443 : 80);
  if (perr)
    co_return result<exchange_result>{{}, perr.wrap("dial tcp")};
  std::string authority = (u.host_type() == urls::host_type::ipv6 ? "[" + host + "]" : host) + ":" +
                          std::to_string(port);
  auto proxy = proxies().proxy_for(u);

  result<std::unique_ptr<transport>> connected;
  if (proxy) {
    auto [proxy_port, pperr] = port_of(*proxy, 80);
    if (pperr)
      co_return result<exchange_result>{{}, pperr.wrap("dial tcp").wrap("proxyconnect tcp")};
    connected = co_await connect_tcp(ctx, connect_host(*proxy), proxy_port);
  } else {
    connected = co_await connect_tcp(ctx, host, port);
  }
  auto& [t, cerr] = connected;
  if (cerr)
    co_return result<exchange_result>{{}, proxy ? cerr.wrap("proxyconnect tcp") : cerr};
  // An address that takes the connection and then fails what follows on it (a server hung
  // behind its listening socket) is not the one to try first next time.
  boost::system::error_code peer_ec;
  auto peer = t->socket().remote_endpoint(peer_ec).address();
  auto forget_peer = [&](const std::string& name) {
    if (!peer_ec)
      address_memory::program().forget(name, peer);
  };

  std::string target = request_target(u);
  std::string extra;
  if (proxy && tls) {
    if (auto err = co_await open_tunnel(ctx, *t, *proxy, authority)) {
      forget_peer(connect_host(*proxy));
      co_return result<exchange_result>{{}, err.wrap("proxyconnect tcp")};
    }
  } else if (proxy) {
    // A plain request through a proxy names the whole URL.
    target = "http://" + std::string(u.encoded_host_and_port()) + target;
    extra = proxy_credentials(*proxy);
  }
  if (tls) {
    auto limit = ctx.with_deadline(co_await asio::this_coro::executor, tls_limit);
    if (auto err = co_await tls_handshake(limit, *t, host)) {
      // The handshake's own limit, not the dial's deadline, ended it: say so.
      if (limit.ended() && !ctx.ended())
        err = error("net/http: TLS handshake timeout");
      // Through a proxy the bridge's end failed, not the proxy's address.
      if (!proxy)
        forget_peer(host);
      co_return result<exchange_result>{{}, err};
    }
  }

  if (auto err = co_await write_all(ctx, *t, write_request(target, u.encoded_host_and_port(), extra))) {
    if (!proxy)
      forget_peer(host);
    co_return result<exchange_result>{{}, err};
  }
  auto [a, rerr] = co_await read_answer(ctx, *t);
  if (rerr) {
    if (!proxy)
      forget_peer(host);
    co_return result<exchange_result>{{}, rerr};
  }
  co_return result<exchange_result>{{std::move(t), std::move(a)}, {}};
}

}  // namespace ws
