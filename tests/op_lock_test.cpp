// The connection's lock between its frame writers: who gets it, in which order, and what
// happens to a turn whose waiter has given up.

#include "websocket/op_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

namespace asio = boost::asio;

namespace {

// Each taker notes its name once it holds the lock ('-' when it gave up) and keeps the
// lock until the test releases it.
struct lock_fixture {
  asio::io_context io;
  ws::op_lock lock;
  bool closed = false;
  std::string order;

  void take(char name, const context& ctx)
  {
    asio::co_spawn(io, [this, name, ctx]() -> asio::awaitable<void> {
      if (co_await lock.acquire(ctx, closed))
        order += name;
      else
        order += '-';
    }, asio::detached);
  }
};

}  // namespace

TEST(OpLock, WaitersAreServedInTheOrderTheyCameAndNobodyOvertakesThem)
{
  lock_fixture f;
  ASSERT_TRUE(f.lock.try_acquire(context::background(), false));
  f.take('a', context::background());
  f.take('b', context::background());
  f.io.poll();
  EXPECT_EQ(f.order, "");

  f.lock.release();  // handed to a, though a has not run yet
  EXPECT_FALSE(f.lock.try_acquire(context::background(), false)) << "a newcomer took a's turn";
  f.io.poll();
  EXPECT_EQ(f.order, "a");

  f.lock.release();
  f.io.poll();
  EXPECT_EQ(f.order, "ab");
  f.lock.release();
  EXPECT_TRUE(f.lock.try_acquire(context::background(), false)) << "the lock stayed held";
}

TEST(OpLock, TurnOfAWaiterThatGaveUpPassesToTheNext)
{
  lock_fixture f;
  ASSERT_TRUE(f.lock.try_acquire(context::background(), false));
  auto quitter = context::background().with_cancel();
  f.take('q', quitter);
  f.take('n', context::background());
  f.io.poll();

  // q's end and the release land before q runs again: q finds the lock handed to it.
  quitter.cancel();
  f.lock.release();
  f.io.poll();
  EXPECT_EQ(f.order, "-n");
}

TEST(OpLock, ClosingTheConnectionSendsEveryWaiterAwayAndLeavesTheLockFree)
{
  // The holder releases after the close has woken the waiters but before they ran: the
  // turn it hands on must not stay with a waiter that is leaving.
  for (bool release_before_they_run : {false, true}) {
    lock_fixture f;
    ASSERT_TRUE(f.lock.try_acquire(context::background(), false));
    f.take('a', context::background());
    f.take('b', context::background());
    f.io.poll();
    f.closed = true;
    f.lock.wake_all();
    if (release_before_they_run)
      f.lock.release();
    f.io.poll();
    if (!release_before_they_run)
      f.lock.release();
    EXPECT_EQ(f.order, "--");
    EXPECT_TRUE(f.lock.try_acquire(context::background(), false)) << "the lock stayed held";
  }
}
