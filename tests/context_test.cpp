/*
 * Checks how the end of one context spreads through a tree of them. A child made by with_cancel or
 * with_deadline ends with its parent, while its own end leaves parent and siblings running.
 * Whichever cause comes first stays as the context's err, and a callback registered through on_end
 * runs once, for as long as the subscription it returned is held. The io_context matters only
 * where a deadline has to reach a watcher by itself; cancellation arrives without it being run.
 */
#include "base/context.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Context, CancelIsIdempotentAndTellsWhy)
{
  auto ctx = context::background().with_cancel();
  int calls = 0;
  auto sub = ctx.on_end([&] { ++calls; });
  EXPECT_FALSE(ctx.ended());
  EXPECT_FALSE(ctx.err());
  ctx.cancel();
  ctx.cancel();
  EXPECT_TRUE(ctx.ended());
  EXPECT_EQ(ctx.err().text(), "context canceled");
  EXPECT_EQ(calls, 1);

  int late = 0;
  auto after = ctx.on_end([&] { ++late; });
  EXPECT_EQ(late, 1);  // a watcher of an ended context is told at once
}

TEST(Context, ChildEndsWithParentButNotTheOtherWay)
{
  auto parent = context::background().with_cancel();
  auto a = parent.with_cancel();
  auto b = parent.with_cancel();
  a.cancel();
  EXPECT_TRUE(a.ended());
  EXPECT_FALSE(parent.ended());
  EXPECT_FALSE(b.ended());
  parent.cancel();
  EXPECT_TRUE(b.ended());
  EXPECT_EQ(b.err().text(), "context canceled");
  auto late_child = parent.with_cancel();
  EXPECT_TRUE(late_child.ended());
}

TEST(Context, DeadlineEndsTheChildOnlyAndCancelStopsIt)
{
  boost::asio::io_context io;
  auto parent = context::background().with_cancel();
  // Long enough that the checks before the run come before it also in a sanitized build
  // on a busy machine (10 ms was not).
  auto unwatched = parent.with_deadline(io.get_executor(), 200ms);
  auto watched = parent.with_deadline(io.get_executor(), 200ms);
  auto cancelled = parent.with_deadline(io.get_executor(), 200ms);
  int watched_calls = 0, cancelled_calls = 0;
  auto watch = watched.on_end([&] { ++watched_calls; });
  auto sub = cancelled.on_end([&] { ++cancelled_calls; });
  // Cancelled before the loop runs, so the 200 ms deadline comes second: the error stays "context
  // canceled" and the callback count stays at 1.
  cancelled.cancel();
  EXPECT_FALSE(unwatched.ended());
  // This may return before 400 ms if the loop runs out of work. The unwatched context was made
  // before the watched one, so its time has passed too once the watched deadline has fired.
  io.run_for(400ms);
  // The watcher heard of the deadline from the timer; the unwatched context ends when
  // looked at after its time.
  EXPECT_EQ(watched_calls, 1);
  EXPECT_EQ(watched.err().text(), "context deadline exceeded");
  EXPECT_TRUE(unwatched.ended());
  EXPECT_EQ(unwatched.err().text(), "context deadline exceeded");
  EXPECT_EQ(cancelled.err().text(), "context canceled");
  EXPECT_EQ(cancelled_calls, 1);
  EXPECT_FALSE(parent.ended());
}

TEST(Context, ParentEndReachesChildrenWatchedOrNot)
{
  boost::asio::io_context io;
  auto parent = context::background().with_cancel();
  // The two chains nest the deadline and the cancel in opposite orders, so the parent's end has to
  // pass through an intermediate context of either kind.
  auto unwatched = parent.with_deadline(io.get_executor(), 1h).with_cancel();
  auto watched = parent.with_cancel().with_deadline(io.get_executor(), 1h);
  int calls = 0;
  auto watch = watched.on_end([&] { ++calls; });
  parent.cancel();
  // The loop is never run here, so the callback must have run inside cancel().
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(watched.err().text(), "context canceled");
  EXPECT_TRUE(unwatched.ended());
  EXPECT_EQ(unwatched.err().text(), "context canceled");
  // A child made from an ended context is born ended.
  EXPECT_TRUE(parent.with_cancel().ended());
}

TEST(Context, DroppedSubscriptionIsNotCalled)
{
  auto ctx = context::background().with_cancel();
  int calls = 0;
  {
    auto sub = ctx.on_end([&] { ++calls; });
  }
  // Adds 10 rather than 1, so the total tells which callbacks ran: 10 for this one alone, 11 if
  // the dropped one ran too.
  auto kept = ctx.on_end([&] { calls += 10; });
  ctx.cancel();
  EXPECT_EQ(calls, 10);
}

TEST(Context, DeadlineIsTheNearestOfTheContextAndItsParents)
{
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto start = context::clock::now();
  EXPECT_EQ(context::background().with_cancel().deadline(), std::nullopt);
  auto outer = context::background().with_deadline(ex, 10s);
  auto nearer_inside = outer.with_deadline(ex, 2s);
  // Asking for 60 s under a parent with 10 s left yields 10 s, and the cancel layer on top passes
  // that on.
  auto further_inside = outer.with_deadline(ex, 60s).with_cancel();
  ASSERT_TRUE(nearer_inside.deadline());
  ASSERT_TRUE(further_inside.deadline());
  EXPECT_NEAR(std::chrono::duration<double>(*nearer_inside.deadline() - start).count(), 2.0, 0.5);
  EXPECT_NEAR(std::chrono::duration<double>(*further_inside.deadline() - start).count(), 10.0, 0.5);
}
