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

// One holder at a time: one reader, one frame writer. A waiter gives up when its context
// ends or when the connection is closed under it.
class op_lock {
public:
  // True once held; false when `ctx` ended or `closed` became true while waiting.
  boost::asio::awaitable<bool> acquire(const context& ctx, const bool& closed);
  // acquire() when the lock is free: no waiting, so no coroutine. False means "call acquire".
  bool try_acquire(const context& ctx, bool closed)
  {
    if (held_ || closed || ctx.ended())
      return false;
    held_ = true;
    return true;
  }
  void release();
  // The connection was closed: waiters must look again.
  void wake_all() { queue_.wake_all(); }

private:
  bool held_ = false;
  parking queue_;
};

}  // namespace ws
