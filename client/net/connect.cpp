#include "net/connect.hpp"

#include "base/ip_literal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace ws {

namespace {

std::string address_text(const asio::ip::address& a, uint16_t port)
{
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port);
}

// The attempts under way and what became of them, shared by the dial and each attempt,
// which may outlive it by a moment: the dial cancels the losers and returns.
struct race {
  std::unique_ptr<transport> winner;
  asio::ip::address winner_address;
  std::vector<error> failures;  // by attempt, in the order they started
  std::vector<bool> no_route;   // by attempt: the machine has no way to that address at all
  std::vector<context> running;
  size_t pending = 0;
  size_t failed = 0;
  bool cut_short = false;  // an attempt was ended by the dial's own end
  wake_up* waiter = nullptr;
};

// One connection attempt: `own` is its share of the time, a child of `limit`, the dial's.
asio::awaitable<void> attempt(std::shared_ptr<race> r, size_t index, context limit, context own, tcp::endpoint ep)
{
  auto t = std::make_unique<transport>(tcp::socket(co_await asio::this_coro::executor));
  boost::system::error_code ec;
  t->socket().open(ep.protocol(), ec);
  if (!ec) {
    auto drop = close_on_end(own, *t);
    std::tie(ec) = co_await t->socket().async_connect(ep, asio::as_tuple(asio::use_awaitable));
  }
  --r->pending;
  std::string where = "dial tcp " + address_text(ep.address(), ep.port());
  if (own.ended() || ec) {
    // An attempt whose share of the time ran out (or that lost the race) timed out.
    r->failures[index] = error(where + (own.ended() ? ": i/o timeout" : ": connect: " + os_text(ec)));
    r->no_route[index] = ec == asio::error::network_unreachable || ec == asio::error::address_family_not_supported;
    ++r->failed;
    r->cut_short = r->cut_short || limit.ended();
  } else if (!r->winner) {
    tune_tcp(t->socket());
    r->winner = std::move(t);
    r->winner_address = ep.address();
  }
  if (r->waiter)
    r->waiter->wake();
}

// A dial's attempts over the host's addresses, between its turns: when the next may
// start, starting it, how long to sleep, and the outcome. All on the io_context's thread.
class address_race {
public:
  // `memory` is null for an address literal, which has nothing to remember.
  address_race(const asio::any_io_executor& ex, const context& limit, host_lookup& names, wake_up& wake,
               const std::string& host, uint16_t port, const dial_timings& timings, address_memory* memory)
      : ex_(ex), limit_(limit), names_(names), host_(host), port_(port), timings_(timings), memory_(memory),
        r_(std::make_shared<race>())
  {
    r_->waiter = &wake;
    if (memory_)
      remembered_ = memory_->winner(host_);
  }

  ~address_race()
  {
    r_->waiter = nullptr;
    for (const auto& c : r_->running)
      c.cancel();  // the losers; the winner's attempt is over and holds nothing
  }

  bool over() const { return r_->winner || limit_.ended() || (!have() && r_->pending == 0 && names_.done()); }

  // An address is in, and the attempt before has failed or had its head start; the first
  // waits a moment for an answer still to come (RFC 8305's resolution delay): IPv6's
  // when only IPv4's is in, or the family of the address that won the last dial.
  bool may_start(clock_type::time_point now) const
  {
    return have() && !holding(now) && (r_->pending == 0 || r_->failed > failed_before_ || now >= next_start_);
  }

  void start(clock_type::time_point now)
  {
    auto a = next_address();
    if (remembered_ && a == *remembered_)
      remembered_attempt_ = r_->failures.size();
    size_t untried = 1 + names_.addresses(true).size() + names_.addresses(false).size();
    context own = limit_.with_deadline(ex_, share_of(untried));
    r_->failures.emplace_back();
    r_->no_route.push_back(false);
    r_->running.push_back(own);
    ++r_->pending;
    asio::co_spawn(ex_, attempt(r_, r_->failures.size() - 1, limit_, own, tcp::endpoint(a, port_)), asio::detached);
    next_start_ = now + timings_.attempt_delay;
    failed_before_ = r_->failed;
  }

  // What to sleep on until something can change: an answer or an attempt's end wakes it.
  context nap(clock_type::time_point now) const
  {
    if (auto until = hold_until(); until && now < *until)
      return limit_.with_deadline(ex_, *until - now);
    if (have())
      return limit_.with_deadline(ex_, next_start_ - now);
    return limit_;
  }

  result<std::unique_ptr<transport>> outcome()
  {
    learn();
    if (r_->winner)
      return {std::move(r_->winner), {}};
    // The dial's end, when it cut an attempt short or came before any; otherwise the
    // first attempt's failure, as the platform's client reports it, also when the end
    // came later, while a late look-up was awaited.
    if (limit_.ended() && (r_->pending > 0 || r_->cut_short || r_->failures.empty()))
      return {nullptr, limit_.err()};
    // An address of a family the machine has no route for (IPv6 on an IPv4-only network)
    // fails at once and says nothing of the bridge: the first failure of another counts.
    for (size_t i = 0; i < r_->failures.size(); ++i)
      if (!r_->no_route[i])
        return {nullptr, r_->failures[i]};
    if (!r_->failures.empty())
      return {nullptr, r_->failures.front()};
    return {nullptr, names_.failure().wrap("dial tcp")};
  }

private:
  bool have() const { return !names_.addresses(true).empty() || !names_.addresses(false).empty(); }

  // Until when the first attempt waits for the family it would rather start with: the
  // remembered address's while its answer is out, else IPv6's. None once an attempt has
  // started, or when that family's answer is in.
  std::optional<clock_type::time_point> hold_until() const
  {
    if (!r_->failures.empty())
      return std::nullopt;
    bool wanted_v6 = remembered_ && !remembered_is_stale() ? remembered_->is_v6() : true;
    auto other_in = names_.answered(!wanted_v6);
    if (names_.answered(wanted_v6) || !other_in)
      return std::nullopt;
    return *other_in + timings_.resolution_delay;
  }

  bool holding(clock_type::time_point now) const
  {
    auto until = hold_until();
    return until && now < *until;
  }

  // The remembered address's family has answered without it: the name has moved on.
  bool remembered_is_stale() const
  {
    bool v6 = remembered_->is_v6();
    return names_.answered(v6) && !remembered_attempt_ && !offered(*remembered_);
  }

  bool offered(const asio::ip::address& a) const
  {
    const auto& from = names_.addresses(a.is_v6());
    return std::find(from.begin(), from.end(), a) != from.end();
  }

  // The remembered address when it is offered and not yet tried; then the families take
  // turns, IPv6 first (RFC 6724's default) when its answer is in; a family without
  // addresses left gives its turn away.
  asio::ip::address next_address()
  {
    if (remembered_ && !remembered_attempt_ && offered(*remembered_)) {
      auto& from = names_.addresses(remembered_->is_v6());
      from.erase(std::find(from.begin(), from.end(), *remembered_));
      last_v6_ = remembered_->is_v6();
      return *remembered_;
    }
    bool v6 = r_->failures.empty() ? !names_.addresses(true).empty() : !last_v6_;
    if (names_.addresses(v6).empty())
      v6 = !v6;
    auto& from = names_.addresses(v6);
    auto a = from.front();
    from.pop_front();
    last_v6_ = v6;
    return a;
  }

  // The winner goes first next time; a remembered address whose attempt failed, here
  // where none won, is forgotten.
  void learn()
  {
    if (!memory_)
      return;
    if (r_->winner)
      memory_->remember(host_, r_->winner_address);
    else if (remembered_attempt_ && !r_->failures[*remembered_attempt_].text().empty())
      memory_->forget(host_, *remembered_);
  }

  // The time an attempt starting now may take: its share of what is left.
  clock_type::duration share_of(size_t untried) const
  {
    auto left = limit_.deadline().value_or(clock_type::now() + connect_limit) - clock_type::now();
    return std::max<clock_type::duration>(left / static_cast<long>(std::max<size_t>(untried, 1)),
                                          timings_.min_attempt_time);
  }

  asio::any_io_executor ex_;
  context limit_;
  host_lookup& names_;
  std::string host_;
  uint16_t port_;
  dial_timings timings_;
  address_memory* memory_;
  std::optional<asio::ip::address> remembered_;
  std::optional<size_t> remembered_attempt_;  // its attempt, once started
  std::shared_ptr<race> r_;
  bool last_v6_ = false;
  clock_type::time_point next_start_{};
  size_t failed_before_ = 0;  // failures when the last attempt started
};

}  // namespace

asio::awaitable<result<std::unique_ptr<transport>>> connect_tcp(const context& ctx, const std::string& host,
                                                                uint16_t port, const dial_timings& timings,
                                                                const family_resolver& resolve, address_memory& memory)
{
  auto ex = co_await asio::this_coro::executor;
  context limit = ctx.with_deadline(ex, connect_limit);
  wake_up wake(ex);
  host_lookup names(ex, host, wake, resolve);
  address_race dial(ex, limit, names, wake, host, port, timings, ip_literal(host) ? nullptr : &memory);
  while (!dial.over()) {
    auto now = clock_type::now();
    if (dial.may_start(now))
      dial.start(now);
    else
      co_await wake.sleep(dial.nap(now));
  }
  co_return dial.outcome();
}

}  // namespace ws
