#include "websocket/dial.hpp"

#include "http/answer.hpp"
#include "http/url.hpp"
#include "quote.hpp"
#include "websocket/handshake.hpp"
#include "net/host_lookup.hpp"
#include "http/proxy.hpp"
#include "net/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/url.hpp>
#include <openssl/rand.h>

#include <array>
#include <chrono>

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace ws {

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// Time limits inside the dial deadline, which usually ends the dial first.
constexpr auto connect_limit = 30s;
constexpr auto tls_limit = 10s;

bool is_redirect(unsigned status)
{
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One TCP connection to the first address that takes it.
asio::awaitable<result<std::unique_ptr<transport>>> connect(const context& ctx, const std::string& host,
                                                             uint16_t port)
{
  auto ex = co_await asio::this_coro::executor;
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  where += ":" + std::to_string(port);

  auto [addrs, lerr] = co_await lookup_host(ctx, host);
  if (lerr)
    co_return result<std::unique_ptr<transport>>{nullptr, lerr.wrap("dial tcp")};

  context limit = ctx.with_deadline(ex, connect_limit);
  error first;
  for (const auto& a : addrs) {
    tcp::socket sock(ex);
    tcp::endpoint ep(a, port);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) {
      auto drop = limit.on_end([&sock] {
        boost::system::error_code ignored;
        sock.close(ignored);
      });
      std::tie(ec) = co_await sock.async_connect(ep, with_error);
    }
    if (limit.ended())
      co_return result<std::unique_ptr<transport>>{nullptr, limit.err()};
    if (!ec) {
      tune_tcp(sock);
      co_return result<std::unique_ptr<transport>>{std::make_unique<transport>(std::move(sock)), {}};
    }
    if (!first)
      first = error("dial tcp " + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
                    std::to_string(port) + ": connect: " + os_text(ec));
  }
  co_return result<std::unique_ptr<transport>>{nullptr, first ? first : error("dial tcp " + where + ": no address")};
}

struct exchange_result {
  std::unique_ptr<transport> t;
  answer a;
};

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

// One request and its answer, on a connection of its own, through a proxy when the
// environment names one for this host.
asio::awaitable<result<exchange_result>> exchange(const context& ctx, const urls::url& u, std::string_view key)
{
  bool tls = u.scheme() == "https";
  std::string host = connect_host(u);
  uint16_t port = u.has_port() && !u.port().empty() ? u.port_number() : (tls ? 443 : 80);
  if (port == 0 && u.has_port() && !u.port().empty() && u.port() != "0")
    co_return result<exchange_result>{{}, error("dial tcp: address " + std::string(u.port()) + ": invalid port")};
  std::string authority = (u.host_type() == urls::host_type::ipv6 ? "[" + host + "]" : host) + ":" +
                          std::to_string(port);
  auto proxy = proxies().proxy_for(u);

  result<std::unique_ptr<transport>> connected;
  if (proxy)
    connected = co_await connect(ctx, connect_host(*proxy), proxy->has_port() && !proxy->port().empty() ? proxy->port_number() : 80);
  else
    connected = co_await connect(ctx, host, port);
  auto& [t, cerr] = connected;
  if (cerr)
    co_return result<exchange_result>{{}, proxy ? cerr.wrap("proxyconnect tcp") : cerr};

  std::string target = request_target(u);
  std::string extra;
  if (proxy && tls) {
    if (auto err = co_await open_tunnel(ctx, *t, *proxy, authority))
      co_return result<exchange_result>{{}, err.wrap("proxyconnect tcp")};
  } else if (proxy) {
    // A plain request through a proxy names the whole URL.
    target = "http://" + std::string(u.encoded_host_and_port()) + target;
    extra = proxy_credentials(*proxy);
  }
  if (tls) {
    auto limit = ctx.with_deadline(co_await asio::this_coro::executor, tls_limit);
    if (auto err = co_await tls_handshake(limit, *t, host))
      co_return result<exchange_result>{{}, err};
  }

  std::string request = handshake_request(target, u.encoded_host_and_port(), key, extra);
  if (auto err = co_await write_all(ctx, *t, request))
    co_return result<exchange_result>{{}, err};
  auto [a, rerr] = co_await read_answer(ctx, *t);
  if (rerr)
    co_return result<exchange_result>{{}, rerr};
  co_return result<exchange_result>{{std::move(t), std::move(a)}, {}};
}

}  // namespace

asio::awaitable<result<std::unique_ptr<conn>>> dial(const context& ctx, std::string_view url_text,
                                                     link_timings timings)
{
  auto fail = [](const error& e) {
    return result<std::unique_ptr<conn>>{nullptr, e.wrap("failed to WebSocket dial")};
  };

  auto [u, perr] = parse_bridge_url(url_text);
  if (perr)
    co_return fail(perr);

  std::array<uint8_t, 16> random;
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    co_return fail(error("random source failed").wrap("failed to generate Sec-WebSocket-Key"));
  std::string key = handshake_key(random);

  for (;;) {
    auto [ex, err] = co_await exchange(ctx, u, key);
    if (err)
      co_return fail(err.wrap("Get " + quote(shown_url(u))).wrap("failed to send handshake request"));

    auto location = ex.a.headers.find(http::field::location);
    if (is_redirect(ex.a.status) && location != ex.a.headers.end() && !location->value().empty()) {
      auto [next, lerr] = resolve_location(u, location->value());
      if (lerr)
        co_return fail(lerr.wrap("failed to send handshake request"));
      u = std::move(next);
      continue;  // the old connection closes as `ex` goes
    }

    if (auto refused = check_answer(ex.a.status, ex.a.headers, key)) {
      co_await drain_refused(*ex.t, ex.a);
      co_return fail(refused);
    }
    auto c = std::make_unique<conn>(std::move(ex.t), timings);
    c->preload(ex.a.rest.data(), ex.a.rest.size());
    co_return result<std::unique_ptr<conn>>{std::move(c), {}};
  }
}

}  // namespace ws
