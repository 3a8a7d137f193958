#include "websocket/op_lock.hpp"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace ws {

namespace {

// A waiter's place in the line, left however its coroutine ends.
template <class List>
struct in_line {
  List& line;
  typename List::iterator at;
  ~in_line() { line.erase(at); }
};

}  // namespace

asio::awaitable<bool> op_lock::acquire(const context& ctx, const bool& closed)
{
  if (try_acquire(ctx, closed))
    co_return true;
  while (!ctx.ended() && !closed) {
    bool granted = false;
    {
      wake_up sleeper(co_await asio::this_coro::executor);
      in_line<decltype(waiters_)> place{waiters_, waiters_.insert(waiters_.end(), waiter{&sleeper})};
      co_await sleeper.sleep(ctx);
      granted = place.at->granted;
    }
    if (granted) {
      if (!ctx.ended() && !closed)
        co_return true;
      release();  // handed over just as this waiter gave up: pass it on
      co_return false;
    }
    if (!held_ && waiters_.empty() && !ctx.ended() && !closed) {
      held_ = true;
      co_return true;
    }
  }
  co_return false;
}

void op_lock::release()
{
  for (auto& w : waiters_)
    if (!w.granted) {
      w.granted = true;  // stays held: it now belongs to this waiter
      w.sleeper->wake();
      return;
    }
  held_ = false;
}

void op_lock::wake_all()
{
  for (auto& w : waiters_)
    w.sleeper->wake();
}

}  // namespace ws
