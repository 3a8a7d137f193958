#pragma once

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

// The lifetime of an activity: it can be cancelled (any number of times), asked whether
// it has ended and why, watched for its end, and narrowed into a child that also ends at
// a deadline. A child ends with its parent; releasing a child ends it alone.
//
// Everything runs on the one io_context thread, so the state needs no lock.
class context {
  struct state;

public:
  using clock = std::chrono::steady_clock;

  // Unregisters its callback when destroyed, so a finished operation leaves nothing
  // behind in a long-lived context.
  class subscription {
  public:
    subscription() = default;
    subscription(subscription&&) noexcept;
    subscription& operator=(subscription&&) noexcept;
    ~subscription();
    void reset();

  private:
    friend class context;
    std::weak_ptr<state> owner_;
    std::list<std::function<void()>>::iterator entry_;
  };

  // The root of every session: it never ends.
  static context background();

  context with_cancel() const;
  context with_deadline(const boost::asio::any_io_executor& ex, clock::duration d) const;

  // Ends the context with "context canceled"; a no-op once it has ended.
  void cancel() const;

  bool ended() const;
  // The nearest deadline of this context and its parents; none when no deadline ends it.
  std::optional<clock::time_point> deadline() const;
  // Empty while live; "context canceled" or "context deadline exceeded" once ended.
  const error& err() const;

  // Calls `f` once when the context ends (at once if it already has). `f` must not
  // destroy the subscription that holds it.
  [[nodiscard]] subscription on_end(std::function<void()> f) const;

private:
  explicit context(std::shared_ptr<state> s) : s_(std::move(s)) {}
  context child() const;
  // Ends the context if its parent has ended or its deadline has passed; true once ended.
  static bool refresh(const std::shared_ptr<state>& s);
  // From the first watcher on, the end comes to the context instead of being looked for.
  static void link(const std::shared_ptr<state>& s);
  static void end(const std::shared_ptr<state>& s, const error& why);

  std::shared_ptr<state> s_;
};


extern const error context_canceled;
extern const error deadline_exceeded;
