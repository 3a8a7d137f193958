#include "http/exchange.hpp"

#include "base/base64.hpp"
#include "base/ip_literal.hpp"
#include "base/quote.hpp"
#include "http/proxy.hpp"
#include "http/url.hpp"
#include "net/connect.hpp"
#include "net/host_lookup.hpp"
#include "net/limits.hpp"
#include "net/socks.hpp"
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

// "host:port", an IPv6 address in brackets.
std::string authority_of(const urls::url& u, uint16_t port)
{
  std::string host = connect_host(u);
  return (u.host_type() == urls::host_type::ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// "Proxy-Authorization: Basic ..." for a proxy URL with credentials; they go nowhere else.
std::string proxy_credentials(const urls::url& proxy)
{
  if (!proxy.has_userinfo())
    return {};
  std::string pair = std::string(proxy.user()) + ":" + std::string(proxy.password());
  return "Proxy-Authorization: Basic " + base64(reinterpret_cast<const uint8_t*>(pair.data()), pair.size()) + "\r\n";
}

std::optional<socks_login> socks_login_of(const urls::url& proxy)
{
  if (!proxy.has_userinfo())
    return std::nullopt;
  return socks_login{proxy.user(), proxy.password()};
}

// Where the request goes and how it is to be written.
struct target {
  std::string host;       // as connect_host() gives it
  uint16_t port;
  std::string authority;  // host:port
  bool tls;
};

// A connection ready for the request: to the server itself or through a tunnel, or to an
// HTTP proxy that forwards a request naming the whole URL.
struct route {
  std::unique_ptr<transport> t;
  bool forwards = false;
};

// An address that takes the connection and then fails what follows on it (a server hung
// behind its listening socket) is not the one to try first next time.
class peer_memory {
public:
  peer_memory(transport& t, std::string name) : name_(std::move(name))
  {
    peer_ = t.socket().remote_endpoint(ec_).address();
  }
  void forget() const
  {
    if (!ec_)
      address_memory::program().forget(name_, peer_);
  }

private:
  std::string name_;
  boost::system::error_code ec_;
  asio::ip::address peer_;
};

// TLS over `t` for `host`, within the handshake's own limit as well as `ctx`.
asio::awaitable<error> tls_within_limit(const context& ctx, transport& t, const std::string& host)
{
  auto limit = ctx.with_deadline(co_await asio::this_coro::executor, tls_limit);
  auto err = co_await tls_handshake(limit, t, host);
  // The handshake's own limit, not the dial's deadline, ended it: say so.
  if (err && limit.ended() && !ctx.ended())
    err = error("net/http: TLS handshake timeout");
  co_return err;
}

// Asks an HTTP proxy for a tunnel to host:port. `refused`: the proxy answered, and not
// with a tunnel; it is alive, whatever became of the request.
asio::awaitable<error> open_tunnel(const context& ctx, transport& t, const urls::url& proxy,
                                   const std::string& authority, bool& refused)
{
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " +
                        std::string(user_agent) + "\r\n" + proxy_credentials(proxy) + "\r\n";
  if (auto err = co_await write_all(ctx, t, request))
    co_return err;
  auto [a, err] = co_await read_answer(ctx, t);
  if (err)
    co_return err;
  refused = a.status != 200;
  if (refused)
    co_return error("proxy refused the tunnel with status " + std::to_string(a.status));
  if (!a.rest.empty())
    co_return error("proxy sent bytes before the tunnel was open");
  co_return error{};
}

// Through an HTTP proxy, reached over TLS for https://: a CONNECT tunnel for https, the
// whole URL as the request's target for http. Fails as "proxyconnect tcp: ...".
asio::awaitable<result<route>> via_http_proxy(const context& ctx, const urls::url& proxy, proxy_kind kind,
                                              const target& to)
{
  auto fail = [](const error& err) { return result<route>{{}, err.wrap("proxyconnect tcp")}; };
  auto [port, perr] = port_of(proxy, default_proxy_port(kind));
  if (perr)
    co_return fail(perr.wrap("dial tcp"));
  std::string proxy_host = connect_host(proxy);
  auto [t, cerr] = co_await connect_tcp(ctx, proxy_host, port);
  if (cerr)
    co_return fail(cerr);
  peer_memory peer(*t, proxy_host);
  if (kind == proxy_kind::https) {
    if (auto err = co_await tls_within_limit(ctx, *t, proxy_host)) {
      peer.forget();
      co_return fail(err);
    }
  }
  if (!to.tls)
    co_return result<route>{{std::move(t), true}, {}};
  bool refused = false;
  if (auto err = co_await open_tunnel(ctx, *t, proxy, to.authority, refused)) {
    if (!refused)
      peer.forget();
    co_return fail(err);
  }
  co_return result<route>{{std::move(t), false}, {}};
}

// Through a SOCKS5 proxy, which is handed the host's name (socks5h://) or an address of
// it looked up here (socks5://). Fails as "socks connect tcp PROXY->HOST:PORT: ...".
asio::awaitable<result<route>> via_socks(const context& ctx, const urls::url& proxy, proxy_kind kind,
                                         const target& to)
{
  auto [port, perr] = port_of(proxy, default_proxy_port(kind));
  std::string where = "socks connect tcp " + authority_of(proxy, perr ? 0 : port) + "->" + to.authority;
  auto fail = [&](const error& err) { return result<route>{{}, err.wrap(where)}; };
  if (perr)
    co_return fail(perr.wrap("dial tcp"));
  socks_target asked{to.host, to.port};
  if (kind == proxy_kind::socks5 && !ip_literal(to.host)) {
    auto [address, lerr] = co_await look_up_one(ctx, to.host);
    if (lerr)
      co_return fail(lerr);
    asked.host = address.to_string();
  }
  std::string proxy_host = connect_host(proxy);
  auto [t, cerr] = co_await connect_tcp(ctx, proxy_host, port);
  if (cerr)
    co_return fail(cerr);
  if (auto failed = co_await socks_connect(ctx, *t, asked, socks_login_of(proxy)); failed.err) {
    if (!failed.refused)
      peer_memory(*t, proxy_host).forget();
    co_return fail(failed.err);
  }
  co_return result<route>{{std::move(t), false}, {}};
}

asio::awaitable<result<route>> straight(const context& ctx, const target& to)
{
  auto [t, err] = co_await connect_tcp(ctx, to.host, to.port);
  co_return result<route>{{std::move(t), false}, err};
}

asio::awaitable<result<route>> via_proxy(const context& ctx, const urls::url& proxy, const target& to)
{
  switch (auto kind = kind_of_proxy(proxy)) {
  case proxy_kind::http:
  case proxy_kind::https:
    co_return co_await via_http_proxy(ctx, proxy, kind, to);
  case proxy_kind::socks5:
  case proxy_kind::socks5h:
    co_return co_await via_socks(ctx, proxy, kind, to);
  case proxy_kind::unsupported:
    break;
  }
  // Never a direct connection instead: the proxy may be there to keep the bridge from
  // seeing the player's address.
  co_return result<route>{{}, error("unsupported proxy scheme " + quote(proxy.scheme())).wrap("proxyconnect tcp")};
}

}  // namespace

asio::awaitable<result<exchange_result>> exchange(const context& ctx, const urls::url& u,
                                                  const request_writer& write_request)
{
  auto fail = [](const error& err) { return result<exchange_result>{{}, err}; };
  bool tls = u.scheme() == "https";
  auto [port, perr] = port_of(u, tls ? 443 : 80);
  if (perr)
    co_return fail(perr.wrap("dial tcp"));
  target to{connect_host(u), port, authority_of(u, port), tls};
  auto proxy = proxies().proxy_for(u);

  // GCC 12 mishandles co_await in both arms of a conditional expression.
  result<route> routed;
  if (proxy)
    routed = co_await via_proxy(ctx, *proxy, to);
  else
    routed = co_await straight(ctx, to);
  auto& [r, rerr] = routed;
  if (rerr)
    co_return fail(rerr);
  // Through a proxy a failure from here on is the bridge's end, not the proxy's address.
  std::optional<peer_memory> peer;
  if (!proxy)
    peer.emplace(*r.t, to.host);
  auto forget_peer = [&] {
    if (peer)
      peer->forget();
  };

  if (tls) {
    if (auto err = co_await tls_within_limit(ctx, *r.t, to.host)) {
      forget_peer();
      co_return fail(err);
    }
  }
  std::string request_target_text = request_target(u);
  std::string extra;
  if (r.forwards) {
    request_target_text = "http://" + std::string(u.encoded_host_and_port()) + request_target_text;
    extra = proxy_credentials(*proxy);
  }
  if (auto err = co_await write_all(ctx, *r.t, write_request(request_target_text, u.encoded_host_and_port(), extra))) {
    forget_peer();
    co_return fail(err);
  }
  auto [a, aerr] = co_await read_answer(ctx, *r.t);
  if (aerr) {
    forget_peer();
    co_return fail(aerr);
  }
  co_return result<exchange_result>{{std::move(r.t), std::move(a)}, {}};
}

}  // namespace ws
