#include "websocket/op_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace ws {

asio::awaitable<void> parking::wait(const context& ctx)
{
  if (ctx.ended())
    co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  auto at = sleepers_.insert(sleepers_.end(), &timer);
  auto sub = ctx.on_end([&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sleepers_.erase(at);
}

void parking::wake_all()
{
  for (auto* t : sleepers_)
    t->cancel();
}

asio::awaitable<bool> op_lock::acquire(const context& ctx, const bool& closed)
{
  while (held_) {
    if (ctx.ended() || closed)
      co_return false;
    co_await queue_.wait(ctx);
  }
  if (ctx.ended() || closed)
    co_return false;
  held_ = true;
  co_return true;
}

void op_lock::release()
{
  held_ = false;
  queue_.wake_all();
}

}  // namespace ws
