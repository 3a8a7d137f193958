#include "net/connect.hpp"

#include "net/host_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace ws {

namespace {

std::string address_text(const asio::ip::address& a, uint16_t port)
{
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<result<std::unique_ptr<transport>>> connect_tcp(const context& ctx, const std::string& host,
                                                                uint16_t port)
{
  using connected = result<std::unique_ptr<transport>>;
  auto ex = co_await asio::this_coro::executor;
  auto [addrs, lerr] = co_await lookup_host(ctx, host);
  if (lerr)
    co_return connected{nullptr, lerr.wrap("dial tcp")};

  context limit = ctx.with_deadline(ex, connect_limit);
  error first;
  for (const auto& a : addrs) {
    tcp::endpoint ep(a, port);
    auto t = std::make_unique<transport>(tcp::socket(ex));
    boost::system::error_code ec;
    t->socket().open(ep.protocol(), ec);
    if (!ec) {
      auto drop = close_on_end(limit, *t);
      std::tie(ec) = co_await t->socket().async_connect(ep, asio::as_tuple(asio::use_awaitable));
    }
    if (limit.ended())
      co_return connected{nullptr, limit.err()};
    if (!ec) {
      tune_tcp(t->socket());
      co_return connected{std::move(t), {}};
    }
    if (!first)
      first = error("dial tcp " + address_text(a, port) + ": connect: " + os_text(ec));
  }
  if (first)
    co_return connected{nullptr, first};
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  co_return connected{nullptr, error("dial tcp " + where + ":" + std::to_string(port) + ": no address")};
}

}  // namespace ws
