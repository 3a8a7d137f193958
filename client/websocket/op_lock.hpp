#pragma once

#include "context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>

// Coroutines of one connection wait here for each other. Everything runs on one thread,
// so waking is just cancelling the sleeper's timer; the sleeper re-checks its condition.
namespace ws {

class parking {
public:
  // Returns when woken or when `ctx` ends, whichever comes first.
  boost::asio::awaitable<void> wait(const context& ctx);
  void wake_all();

private:
  std::list<boost::asio::steady_timer*> sleepers_;
};

// One holder at a time: one reader, one frame writer. Waiters are served in the order
// they came, and a release hands the lock straight to the first of them, so a pong or a
// close frame is never overtaken by writes that came after it. A waiter gives up when its
// context ends or when the connection is closed under it.
class op_lock {
public:
  // True once held; false when `ctx` ended or `closed` became true while waiting.
  boost::asio::awaitable<bool> acquire(const context& ctx, const bool& closed);
  // acquire() when nobody holds the lock or waits for it: no coroutine. False means
  // "call acquire".
  bool try_acquire(const context& ctx, bool closed)
  {
    if (held_ || !waiters_.empty() || closed || ctx.ended())
      return false;
    held_ = true;
    return true;
  }
  void release();
  // Held, or waited for.
  bool busy() const { return held_ || !waiters_.empty(); }
  // Releases a lock taken for the rest of a scope.
  struct holder {
    op_lock& lock;
    ~holder() { lock.release(); }
  };

  // The connection was closed: waiters must look again.
  void wake_all();

private:
  struct waiter {
    boost::asio::steady_timer* timer;
    bool granted = false;
  };
  bool held_ = false;
  std::list<waiter> waiters_;
};

}  // namespace ws
