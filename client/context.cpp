/*
 * Keeps a tree of cancellable contexts: ending one, by cancel, deadline or its parent's end,
 * records the reason once and runs its watchers, among them those that end its children. A child
 * watches its parent through a subscription, which takes the watcher off the list when the child
 * goes first.
 */
#include "context.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

const error context_canceled("context canceled");
const error deadline_exceeded("context deadline exceeded");

struct context::state {
  bool ended = false;
  error why;
  std::list<std::function<void()>> watchers;
  subscription from_parent;               // released with the child, so parents do not grow
  std::unique_ptr<asio::steady_timer> deadline;
};

context::subscription::subscription(subscription&& o) noexcept
    : owner_(std::move(o.owner_)), entry_(o.entry_)
{
  o.owner_.reset();
}

context::subscription& context::subscription::operator=(subscription&& o) noexcept
{
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    entry_ = o.entry_;
    o.owner_.reset();
  }
  return *this;
}

context::subscription::~subscription()
{
  reset();
}

void context::subscription::reset()
{
  // Once the context has ended its watcher list has been handed out and cleared.
  if (auto s = owner_.lock(); s && !s->ended)
    s->watchers.erase(entry_);
  owner_.reset();
}

context context::background()
{
  return context(std::make_shared<state>());
}

context context::child() const
{
  auto c = std::make_shared<state>();
  if (s_->ended) {
    c->ended = true;
    c->why = s_->why;
    return context(c);
  }
  std::weak_ptr<state> weak = c;
  context parent(s_);
  // The child is held weakly, or the parent's list would keep it alive; p is read only while the
  // parent's end() runs.
  c->from_parent = parent.on_end([weak, p = s_.get()] {
    if (auto c = weak.lock())
      end(c, p->why);
  });
  return context(c);
}

context context::with_cancel() const
{
  return child();
}

context context::with_deadline(const asio::any_io_executor& ex, clock::duration d) const
{
  context c = child();
  if (c.s_->ended)
    return c;
  // The parent's end still counts: under a parent with 5 s left, a child given 10 s ends after 5 s
  // with the parent's reason.
  c.s_->deadline = std::make_unique<asio::steady_timer>(ex, d);
  std::weak_ptr<state> weak = c.s_;
  c.s_->deadline->async_wait([weak](boost::system::error_code ec) {
    if (auto s = weak.lock(); s && !ec)
      end(s, deadline_exceeded);
  });
  return c;
}

void context::end(const std::shared_ptr<state>& s, const error& why)
{
  if (s->ended)
    return;
  // Set before any watcher runs, so that a nested cancel returns at once and a subscription
  // released meanwhile leaves its entry, no longer in this list, alone.
  s->ended = true;
  s->why = why;
  if (s->deadline)
    s->deadline->cancel();
  s->from_parent = subscription();
  auto watchers = std::move(s->watchers);
  s->watchers.clear();
  for (auto& f : watchers)
    f();
}

void context::cancel() const
{
  end(s_, context_canceled);
}

bool context::ended() const
{
  return s_->ended;
}

const error& context::err() const
{
  return s_->why;
}

context::subscription context::on_end(std::function<void()> f) const
{
  subscription sub;
  // Too late to wait: f runs here, before the caller has its subscription, which stays empty.
  if (s_->ended) {
    f();
    return sub;
  }
  s_->watchers.push_back(std::move(f));
  sub.owner_ = s_;
  sub.entry_ = std::prev(s_->watchers.end());
  return sub;
}

asio::awaitable<bool> sleep_until(const context& ctx, context::clock::time_point at)
{
  if (ctx.ended())
    co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto sub = ctx.on_end([&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // True only if the time came with the context still running; a cancelled timer wakes the
  // coroutine too.
  co_return !ctx.ended();
}
