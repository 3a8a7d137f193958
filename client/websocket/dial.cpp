#include "websocket/dial.hpp"

#include "http/exchange.hpp"
#include "http/url.hpp"
#include "quote.hpp"
#include "websocket/handshake.hpp"

#include <boost/url/url.hpp>
#include <openssl/rand.h>

#include <array>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace ws {

namespace {

bool is_redirect(unsigned status)
{
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
    auto [ex, err] = co_await exchange(ctx, u, [&key](auto target, auto host, auto extra_headers) {
      return handshake_request(target, host, key, extra_headers);
    });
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
