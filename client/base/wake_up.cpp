/*
 * Puts coroutines to sleep on timers and wakes them by cancelling, one alone or a whole list at
 * once.
 */
#include "base/wake_up.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

asio::awaitable<void> wake_up::sleep(const context& ctx)
{
  if (ctx.ended())
    co_return;
  auto sub = ctx.on_end([this] { timer_.cancel(); });
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> parking::wait(const context& ctx)
{
  wake_up sleeper(co_await asio::this_coro::executor);
  auto at = sleepers_.insert(sleepers_.end(), &sleeper);
  co_await sleeper.sleep(ctx);
  sleepers_.erase(at);
}

void parking::wake_all()
{
  // Cancelling only queues each sleeper's resumption, so none erases its entry while this loop
  // walks the list.
  for (auto* s : sleepers_)
    s->wake();
}
