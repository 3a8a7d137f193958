/*
 * Opens a connection by sending the upgrade request and judging the answer, in a loop that follows
 * redirects until an answer is accepted or refused or an error ends it. One key is drawn before
 * the loop and serves each round, both in the request and in the check of the answer. On success
 * the transport moves into a new conn, together with the bytes read past the answer.
 */
#include "websocket/dial.hpp"

#include "base/quote.hpp"
#include "http/exchange.hpp"
#include "http/url.hpp"
#include "websocket/failure.hpp"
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
  auto dial_failed = [](const error& e) {
    return result<std::unique_ptr<conn>>{nullptr, wrap(e, failure::dial_failed)};
  };

  auto [u, perr] = parse_bridge_url(url_text);
  if (perr)
    co_return dial_failed(perr);

  std::array<uint8_t, 16> random;
  // Only a result of 1 means the array was filled; otherwise the dial ends before a request goes
  // out.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    co_return dial_failed(wrap(ws::fail(failure::random_source_failed), failure::key_unavailable));
  std::string key = handshake_key(random);

  for (;;) {
    auto [ex, err] = co_await exchange(ctx, u, [&key](auto target, auto host, auto extra_headers) {
      return handshake_request(target, host, key, extra_headers);
    });
    if (err)
      co_return dial_failed(wrap(wrap(err, failure::request_to, {quote(shown_url(u))}), failure::handshake_request_failed));

    auto location = ex.a.headers.find(http::field::location);
    // A redirect status with a missing or empty Location falls through to check_answer, which
    // refuses it for not being 101.
    if (is_redirect(ex.a.status) && location != ex.a.headers.end() && !location->value().empty()) {
      auto [next, lerr] = resolve_location(u, location->value());
      if (lerr)
        co_return dial_failed(wrap(lerr, failure::handshake_request_failed));
      u = std::move(next);
      continue;  // the old connection closes as `ex` goes
    }

    if (auto refused = check_answer(ex.a.status, ex.a.headers, key)) {
      co_await drain_refused(*ex.t, ex.a);
      co_return dial_failed(refused);
    }
    auto c = std::make_unique<conn>(std::move(ex.t), timings);
    // Bytes behind the answer's headers may already hold the first frames, so they go in before
    // the caller can read.
    c->preload(ex.a.rest.data(), ex.a.rest.size());
    co_return result<std::unique_ptr<conn>>{std::move(c), {}};
  }
}

}  // namespace ws
