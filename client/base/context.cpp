#include "base/context.hpp"

#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace asio = boost::asio;

const error context_canceled("context canceled");
const error deadline_exceeded("context deadline exceeded");

// A context is cheap until someone waits for its end: a child only asks its parent, and a
// deadline only reads the clock, when looked at. The first watcher links the child to its
// parent and arms the deadline's timer; most contexts (one per datagram written) never
// have a watcher, and so cost one allocation and no system call.
struct context::state {
  bool ended = false;
  error why;
  std::shared_ptr<state> parent;             // until the context ends
  std::optional<clock::time_point> deadline;
  asio::any_io_executor executor;            // for the deadline's timer
  bool linked = false;                       // watching the parent and the deadline
  std::list<std::function<void()>> watchers;
  subscription from_parent;                  // released with the child, so parents do not grow
  std::unique_ptr<asio::steady_timer> timer;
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
  if (refresh(s_)) {
    c->ended = true;
    c->why = s_->why;
    return context(c);
  }
  c->parent = s_;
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
  c.s_->deadline = clock::now() + d;
  c.s_->executor = ex;
  return c;
}

std::optional<context::clock::time_point> context::deadline() const
{
  std::optional<clock::time_point> nearest;
  for (const state* s = s_.get(); s; s = s->parent.get())
    if (s->deadline && (!nearest || *s->deadline < *nearest))
      nearest = s->deadline;
  return nearest;
}

bool context::refresh(const std::shared_ptr<state>& s)
{
  if (s->ended)
    return true;
  if (s->linked)
    return false;  // its watchers will hear of any end
  if (s->parent && refresh(s->parent)) {
    end(s, s->parent->why);
    return true;
  }
  if (s->deadline && clock::now() >= *s->deadline) {
    end(s, deadline_exceeded);
    return true;
  }
  return false;
}

void context::link(const std::shared_ptr<state>& s)
{
  s->linked = true;
  if (s->parent) {
    std::weak_ptr<state> weak = s;
    context parent(s->parent);
    s->from_parent = parent.on_end([weak, p = s->parent.get()] {
      if (auto c = weak.lock())
        end(c, p->why);
    });
    if (s->ended)
      return;
  }
  if (s->deadline) {
    s->timer = std::make_unique<asio::steady_timer>(s->executor, *s->deadline);
    std::weak_ptr<state> weak = s;
    s->timer->async_wait([weak](boost::system::error_code ec) {
      if (auto s = weak.lock(); s && !ec)
        end(s, deadline_exceeded);
    });
  }
}

void context::end(const std::shared_ptr<state>& s, const error& why)
{
  if (s->ended)
    return;
  s->ended = true;
  s->why = why;
  if (s->timer)
    s->timer->cancel();
  s->from_parent = subscription();
  s->parent.reset();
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
  return refresh(s_);
}

const error& context::err() const
{
  refresh(s_);
  return s_->why;
}

context::subscription context::on_end(std::function<void()> f) const
{
  subscription sub;
  if (!s_->linked && !refresh(s_))
    link(s_);
  if (s_->ended) {
    f();
    return sub;
  }
  s_->watchers.push_back(std::move(f));
  sub.owner_ = s_;
  sub.entry_ = std::prev(s_->watchers.end());
  return sub;
}
