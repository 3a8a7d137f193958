#include "websocket/dial.hpp"

#include "ascii.hpp"
#include "quote.hpp"
#include "websocket/handshake.hpp"
#include "websocket/host_lookup.hpp"
#include "websocket/proxy.hpp"
#include "websocket/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#ifdef _WIN32
#include <windows.h>
#else
#include <idn2.h>
#endif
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
// A refused answer's body is read a little, so the server sees an orderly end.
constexpr size_t refused_body_limit = 1024;
constexpr auto refused_body_time = 3s;
// An answer's head larger than this is no WebSocket server's.
constexpr uint32_t answer_head_limit = 64 * 1024;

bool is_redirect(unsigned status)
{
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL as error texts show it: never with its password.
std::string shown_url(urls::url u)
{
  if (u.has_password())
    u.set_password("***");
  return std::string(u.buffer());
}

// ws and wss are asked for over http and https.
std::string http_scheme(std::string_view scheme)
{
  if (scheme == "ws")
    return "http";
  if (scheme == "wss")
    return "https";
  return std::string(scheme);
}

// The request target: the path (or "/") and the query, as written.
std::string request_target(const urls::url& u)
{
  std::string t(u.encoded_path());
  if (t.empty())
    t = "/";
  if (u.has_query())
    t += "?" + std::string(u.encoded_query());
  return t;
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

using answer_parser = http::response_parser<http::string_body>;

struct answer {
  unsigned status = 0;
  http::fields headers;
  std::vector<uint8_t> rest;  // bytes after the head: the first frames, or body
  std::unique_ptr<answer_parser> parser;  // where a refused answer's body is read on
};

std::unique_ptr<answer_parser> new_parser()
{
  auto p = std::make_unique<answer_parser>();
  p->header_limit(answer_head_limit);
  p->body_limit(refused_body_limit);
  p->eager(false);
  return p;
}

// Reads the answer's head, passing over interim (1xx) answers other than 101; what
// follows the head is kept.
asio::awaitable<result<answer>> read_answer(const context& ctx, transport& t)
{
  auto parser = new_parser();
  std::vector<uint8_t> buf(4096);
  size_t have = 0;
  auto drop = ctx.on_end([&t] { t.close(); });
  for (;;) {
    boost::system::error_code perr = http::error::need_more;
    size_t used = have ? parser->put(asio::buffer(buf.data(), have), perr) : 0;
    if (perr && perr != http::error::need_more)
      co_return result<answer>{{}, error("malformed HTTP response: " + os_text(perr))};
    if (!perr && parser->is_header_done()) {
      unsigned status = parser->get().result_int();
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
      have -= used;
      if (status >= 100 && status < 200 && status != 101) {
        parser = new_parser();
        continue;
      }
      answer a;
      a.status = status;
      for (const auto& f : parser->get().base())
        a.headers.insert(f.name_string(), f.value());
      a.rest.assign(buf.begin(), buf.begin() + static_cast<long>(have));
      a.parser = std::move(parser);
      co_return result<answer>{std::move(a), {}};
    }
    // put() keeps nothing of an unfinished head: it is handed whole again next time.
    if (have == buf.size())
      buf.resize(buf.size() * 2);
    auto [ec, n] = co_await t.read_some(asio::buffer(buf.data() + have, buf.size() - have));
    if (ctx.ended())
      co_return result<answer>{{}, ctx.err()};
    if (ec)
      co_return result<answer>{{}, error(ec == asio::error::eof ? std::string("EOF") : os_text(ec))};
    have += n;
  }
}

// Before a refused answer's connection goes, a little of its body is read: at most
// 1,024 bytes, for at most 3 seconds. After a 101 the body is the connection itself.
asio::awaitable<void> drain_refused(transport& t, answer& a)
{
  answer_parser& p = *a.parser;
  if (a.status != 101 && p.is_done())
    co_return;
  context limit = context::background().with_deadline(co_await asio::this_coro::executor, refused_body_time);
  auto drop = limit.on_end([&t] { t.close(); });
  p.eager(true);
  std::vector<uint8_t> pending = std::move(a.rest);
  size_t raw = pending.size();
  std::array<uint8_t, refused_body_limit> chunk;
  for (;;) {
    if (a.status == 101) {
      if (raw >= refused_body_limit)
        co_return;
    } else {
      boost::system::error_code ec;
      while (!pending.empty() && !p.is_done()) {
        size_t used = p.put(asio::buffer(pending), ec);
        if (ec == http::error::need_more)
          break;
        if (ec)
          co_return;  // over the limit, or no HTTP: enough has been read
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
      }
      if (p.is_done())
        co_return;
    }
    auto [ec, n] = co_await t.read_some(asio::buffer(chunk));
    if (ec) {
      if (ec == asio::error::eof && a.status != 101) {
        boost::system::error_code ignored;
        p.put_eof(ignored);
      }
      co_return;
    }
    raw += n;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  }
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

asio::awaitable<error> write_all(const context& ctx, transport& t, const std::string& bytes)
{
  auto drop = ctx.on_end([&t] { t.close(); });
  auto [ec, n] = co_await t.write(asio::buffer(bytes), asio::const_buffer());
  if (ctx.ended())
    co_return ctx.err();
  if (ec)
    co_return error(os_text(ec));
  co_return error{};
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

// Non-ASCII bytes are no part of a URI; escaped, they survive the parse and come back as
// UTF-8 in the decoded host.
std::string escape_non_ascii(std::string_view text)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An internationalised host name goes on the wire in its ASCII (IDNA) form.
error to_ascii_host(urls::url& u)
{
  if (u.host_type() != urls::host_type::name)
    return {};
  std::string name = u.host();
  bool ascii = true;
  for (unsigned char c : name)
    ascii = ascii && c < 0x80;
  if (ascii)
    return {};
#ifdef _WIN32
  int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(wide_len), L'\0');
  wchar_t punycode[256];
  int n = wide_len > 0 ? MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), wide_len) : 0;
  n = n > 0 ? IdnToAscii(0, wide.data(), n, punycode, 256) : 0;
  if (n <= 0)
    return error("invalid host name " + quote(name));
  u.set_encoded_host(std::string(punycode, punycode + n));
#else
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK)
    return error("invalid host name " + quote(name) + ": " + idn2_strerror(rc));
  u.set_encoded_host(out);
  idn2_free(out);
#endif
  return {};
}

}  // namespace

asio::awaitable<result<std::unique_ptr<conn>>> dial(const context& ctx, std::string_view url_text,
                                                     link_timings timings)
{
  auto fail = [](const error& e) {
    return result<std::unique_ptr<conn>>{nullptr, e.wrap("failed to WebSocket dial")};
  };

  std::string escaped = escape_non_ascii(url_text);
  auto parsed = urls::parse_uri_reference(escaped);
  if (!parsed)
    co_return fail(error("parse " + quote(url_text) + ": " + parsed.error().message()).wrap("failed to parse url"));
  urls::url u = *parsed;
  std::string scheme = ascii_lower(u.scheme());
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https")
    co_return fail(error("unexpected url scheme: " + quote(scheme)));
  u.set_scheme(http_scheme(scheme));
  if (auto err = to_ascii_host(u))
    co_return fail(err.wrap("failed to parse url"));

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
      auto ref = urls::parse_uri_reference(location->value());
      urls::url next;
      if (!ref || !urls::resolve(u, *ref, next))
        co_return fail(error("failed to parse Location header " + quote(location->value()))
                           .wrap("Get " + quote(shown_url(u)))
                           .wrap("failed to send handshake request"));
      std::string next_scheme = ascii_lower(next.scheme());
      if (next_scheme != "http" && next_scheme != "https" && next_scheme != "ws" && next_scheme != "wss")
        co_return fail(error("unsupported protocol scheme " + quote(next.scheme()))
                           .wrap("Get " + quote(shown_url(next)))
                           .wrap("failed to send handshake request"));
      next.set_scheme(http_scheme(next_scheme));
      if (auto herr = to_ascii_host(next))
        co_return fail(herr.wrap("Get " + quote(shown_url(next))).wrap("failed to send handshake request"));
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
