#pragma once

#include "base/context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>

// A timer that never fires by itself: a coroutine sleeps on it until another wakes it or
// until the sleeper's context ends. Everything runs on the one io_context thread, so a
// wake-up is just a cancel, and the sleeper then looks again at what it waits for. A wake
// that comes before the sleep is lost: look at the condition before sleeping.
class wake_up {
public:
  explicit wake_up(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max())
  {
  }

  // Returns when woken or when `ctx` ends, whichever comes first.
  boost::asio::awaitable<void> sleep(const context& ctx);
  void wake() { timer_.cancel(); }

private:
  boost::asio::steady_timer timer_;
};

// Any number of sleepers, woken together.
class parking {
public:
  // Returns when woken or when `ctx` ends, whichever comes first.
  boost::asio::awaitable<void> wait(const context& ctx);
  void wake_all();

private:
  std::list<wake_up*> sleepers_;
};
