#include "relay/session.hpp"

#include "relay/game_socket.hpp"
#include "websocket/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using asio::ip::udp;
using clock_type = std::chrono::steady_clock;

namespace {

// Ends the session's link and takes it out of the table, unless a newer session for the
// same client has already taken its place.
asio::awaitable<void> closeSess(relay& r, std::shared_ptr<sess> s, const udp::endpoint& client)
{
  s->cancel();
  co_await s->ws->close(1000, "");
  auto it = r.sessions.find(session_key(client));
  if (it != r.sessions.end() && it->second == s)
    r.sessions.erase(it);
}

// Carries the bridge's binary messages to the game client, one datagram each, in order.
asio::awaitable<void> pumpDown(relay& r, std::shared_ptr<sess> s, udp::endpoint client)
{
  // The pump starts once its opener has filed the session: a bridge that hangs up at once
  // is torn down here without waiting, and its entry must be in the table to be taken out.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  // The batch for the client. It keeps room for one between messages, so a message at a
  // time costs no allocation for it; the room a burst took is given back at once.
  std::vector<std::vector<uint8_t>> datagrams;
  for (unsigned since_turn = 0;;) {
    // Buffered frames are read without waiting; now and then the pump lets the rest of
    // the program have its turn even so.
    if (since_turn >= fair_share) {
      since_turn = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    auto [msg, err] = co_await s->ws->read(s->ctx);
    if (err)
      break;
    // Text is no game traffic. The messages already buffered behind this one go with it,
    // each its own datagram, in one system call.
    for (std::optional<ws::message> m = std::move(msg);;) {
      if (m->type == ws::kind::binary)
        datagrams.push_back(std::move(m->data));
      if (datagrams.size() == game_socket::max_batch || !(m = s->ws->read_buffered(s->ctx)))
        break;
    }
    size_t batch = datagrams.size();
    since_turn += static_cast<unsigned>(std::max<size_t>(batch, 1));
    if (!datagrams.empty()) {
      s->last = clock_type::now();
      co_await r.game.send(client, datagrams);
    }
    datagrams.clear();
    if (datagrams.capacity() > 1)
      std::vector<std::vector<uint8_t>>().swap(datagrams);
    // Messages that came several at a time are a stream: beside other sessions, the next
    // read waits its turn behind theirs, as a round of epoll serves each socket once.
    // Made at once, it would mostly find the few frames that came in meanwhile, at a
    // system call and a batch for the game each. After a single message the next read
    // mostly waits for the bridge anyway, and goes at once.
    if (batch > 1 && r.sessions.size() > 1)
      since_turn = fair_share;
  }
  co_await closeSess(r, std::move(s), client);
}

// Ends the session once it has been idle past the limit, or when the bridge stops
// answering pings; otherwise returns when the session ends.
asio::awaitable<void> keepAlive(std::shared_ptr<sess> s, std::chrono::nanoseconds idle, timings t)
{
  auto ex = co_await asio::this_coro::executor;
  // One timer for the session's life, kept in this frame: the worker waits here almost
  // all the time, in every idle session.
  asio::steady_timer tick(ex);
  auto wake = s->ctx.on_end([&tick] { tick.cancel(); });
  auto next_tick = clock_type::now() + t.tick;
  while (!s->ctx.ended()) {
    tick.expires_at(next_tick);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s->ctx.ended())
      co_return;
    next_tick += t.tick;
    if (clock_type::now() - s->last > idle) {
      s->cancel();
      co_return;
    }
    context limit = s->ctx.with_deadline(ex, t.ping);
    error err = co_await s->ws->ping(limit);
    limit.cancel();
    if (err) {
      s->cancel();
      co_return;
    }
  }
}

}  // namespace

udp::endpoint session_key(const udp::endpoint& client)
{
  if (client.address().is_v6() && client.address().to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, client.address().to_v6()), client.port()};
  return client;
}

asio::awaitable<result<std::shared_ptr<sess>>> openSess(relay& r, udp::endpoint client)
{
  auto ex = co_await asio::this_coro::executor;
  context ctx = context::background().with_cancel();
  context dial_ctx = ctx.with_deadline(ex, r.limits.dial);

  auto [link, err] = co_await ws::dial(dial_ctx, r.url, r.limits.link);
  if (err) {
    ctx.cancel();
    dial_ctx.cancel();
    co_return result<std::shared_ptr<sess>>{nullptr, err};
  }
  link->set_read_limit(session_read_limit);

  auto s = std::make_shared<sess>(sess{std::move(link), ctx, clock_type::now()});
  asio::co_spawn(ex, pumpDown(r, s, client), rethrow_escaped);
  asio::co_spawn(ex, keepAlive(s, r.idle, r.limits), rethrow_escaped);
  dial_ctx.cancel();
  co_return result<std::shared_ptr<sess>>{s, {}};
}
