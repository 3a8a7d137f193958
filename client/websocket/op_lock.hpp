#pragma once

#include "base/context.hpp"
#include "base/wake_up.hpp"

#include <boost/asio/awaitable.hpp>

#include <list>

namespace ws {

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
    wake_up* sleeper;
    bool granted = false;
  };
  bool held_ = false;
  std::list<waiter> waiters_;
};

}  // namespace ws
