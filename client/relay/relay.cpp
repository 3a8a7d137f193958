#include "relay/relay.hpp"

#include "base/log.hpp"
#include "relay/addr_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A new session for this client, filed in the table; null when the dial failed.
asio::awaitable<std::shared_ptr<sess>> open_and_file(relay& r, const udp::endpoint& from)
{
  auto [s, err] = co_await openSess(r, from);
  if (err) {
    log_line("Khong ket noi duoc server: " + err.text());
    co_return nullptr;
  }
  r.sessions.insert_or_assign(session_key(from), s);
  log_line("Da ket noi server (" + client_addr_text(from) + ")");
  co_return s;
}

// The session filed for this client, unless it has ended.
const std::shared_ptr<sess>* live_session(relay& r, const udp::endpoint& from)
{
  auto it = r.sessions.find(session_key(from));
  if (it != r.sessions.end() && !it->second->ctx.ended())
    return &it->second;
  return nullptr;
}

// Writes one datagram to its session as one binary message, within the write deadline; a
// failed write ends the session.
asio::awaitable<void> write_datagram(relay& r, sess& s, std::span<const uint8_t> data)
{
  std::vector<uint8_t> payload(data.begin(), data.end());
  context deadline = s.ctx.with_deadline(co_await asio::this_coro::executor, r.limits.write);
  if (co_await s.ws->write(deadline, ws::kind::binary, std::move(payload)))
    s.cancel();
  deadline.cancel();
}

// A client's datagrams that a failed write of its corked frames gave back: none of their
// bytes left.
struct given_back {
  udp::endpoint from;
  std::vector<std::vector<uint8_t>> payloads;
};

// The sessions whose frames from this batch of datagrams wait in their cork, in the order
// of their first datagram. Flushed before the loop waits for anything, so that no
// datagram waits for a later one.
class corked_sessions {
public:
  void add(const std::shared_ptr<sess>& s, const udp::endpoint& from)
  {
    for (const auto& c : list_)
      if (c.s == s)
        return;
    s->ws->cork();
    list_.push_back({s, from});
  }

  bool empty() const { return list_.empty(); }

  // The common case of flush(), without a coroutine: each session's socket takes its
  // frames at once. It stops at the first session for which that fails, and leaves it
  // and those after it to flush(); true when none is left.
  bool flush_now()
  {
    size_t done = 0;
    for (; done < list_.size(); ++done) {
      const auto& s = list_[done].s;
      // An ended session's frames do not go out on its link: flush() gives them back.
      if (s->ctx.ended())
        break;
      std::optional<error> err = s->ws->uncork_now();
      if (!err)
        break;
      if (*err) {
        // flush() finds the datagrams that did not leave.
        s->cancel();
        break;
      }
    }
    list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(done));
    return list_.empty();
  }

  // Each session's frames go out in one write, within the write deadline; a session whose
  // socket cannot take them holds the loop up to that deadline, as a single write would.
  // A session whose write fails ends, and gives back the datagrams that did not leave.
  asio::awaitable<std::vector<given_back>> flush(relay& r)
  {
    std::vector<given_back> back;
    // The list is taken whole: the datagrams given back are carried after this returns,
    // and cork their sessions anew.
    flushing_.swap(list_);
    for (const auto& [s, from] : flushing_) {
      // While an earlier write waited, this session may have ended: then uncork() gives
      // its frames back rather than sending them on the ended link.
      std::optional<error> err;
      if (!s->ctx.ended())
        err = s->ws->uncork_now();
      if (!err) {
        context deadline = s->ctx.with_deadline(co_await asio::this_coro::executor, r.limits.write);
        err = co_await s->ws->uncork(deadline);
        deadline.cancel();
      }
      if (*err)
        s->cancel();
      if (auto left = s->ws->take_unsent(); !left.empty()) {
        s->cancel();
        back.push_back({from, std::move(left)});
      }
    }
    flushing_.clear();
    co_return back;
  }

private:
  struct corked {
    std::shared_ptr<sess> s;
    udp::endpoint from;
  };
  std::vector<corked> list_;
  std::vector<corked> flushing_;  // kept, so that a batch costs no allocation for it
};

// How a datagram reaches carry(): fresh from the game socket, or given back by a failed
// write of its session's cork, none of its bytes sent.
enum class arrival { fresh, given_back };

// False when the datagram found no session and none could be opened for it.
asio::awaitable<bool> carry(relay& r, const game_socket::datagram& d, corked_sessions& corked,
                            arrival how = arrival::fresh);

// Flushes every cork. The datagrams a failed write gives back then travel as if they had
// just arrived, before anything that came after them: on the session their client's next
// datagram opens. They travel once: a bridge that resets each connection right after its
// answer fails every first write before a byte of it leaves, and a datagram carried anew
// each time would dial without end while no other client is served. So they are written
// uncorked, and a second failure loses them, as a failed write loses its datagram. A
// client whose new session could not be opened loses the rest of them too: each would
// hold the loop for a dial of its own.
asio::awaitable<void> flush(relay& r, corked_sessions& corked)
{
  if (corked.empty())
    co_return;
  std::vector<given_back> back = co_await corked.flush(r);
  for (const auto& b : back)
    for (const auto& payload : b.payloads)
      if (!co_await carry(r, {b.from, payload}, corked, arrival::given_back))
        break;
}

// Hands one datagram to its client's session, opening one where there is none.
asio::awaitable<bool> carry(relay& r, const game_socket::datagram& d, corked_sessions& corked, arrival how)
{
  const std::shared_ptr<sess>* found = live_session(r, d.from);
  if (!found || !(*found)->ws->writes_now()) {
    // A dial holds the loop for up to 15 seconds, a write that waits for another one up
    // to 5: what is corked goes first. That can end this client's session, or open one
    // for the datagrams a failed write gave back, which this one then follows.
    co_await flush(r, corked);
    found = live_session(r, d.from);
  }
  std::shared_ptr<sess> s;
  if (found)
    s = *found;
  else if (!(s = co_await open_and_file(r, d.from)))
    co_return false;
  s->last = std::chrono::steady_clock::now();
  if (how == arrival::fresh && s->ws->writes_now())
    corked.add(s, d.from);
  co_await write_datagram(r, *s, d.data);
  co_return true;
}

// What carry() does in the common case, without a coroutine, a copy or a deadline: the
// client's session is live and takes the datagram into its cork. False when carry() must.
bool cork_datagram(relay& r, const game_socket::datagram& d, corked_sessions& corked,
                   std::chrono::steady_clock::time_point now)
{
  const std::shared_ptr<sess>* s = live_session(r, d.from);
  if (!s || !(*s)->ws->writes_now())
    return false;
  corked.add(*s, d.from);
  if (!(*s)->ws->write_corked(ws::kind::binary, d.data))
    return false;
  (*s)->last = now;
  return true;
}

// A console that takes no output holds the receive loop once the log's queue is full, as
// a console that blocked the write itself would; it holds nothing else: the sessions'
// pumps and keepalives go on.
asio::awaitable<void> wait_for_console()
{
  auto ex = co_await asio::this_coro::executor;
  while (log_queue_full()) {
    asio::steady_timer poll(ex, console_poll);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> receive_loop(relay& r)
{
  auto ex = co_await asio::this_coro::executor;
  corked_sessions corked;
  for (unsigned since_turn = 0;;) {
    if (log_queue_full())
      co_await wait_for_console();
    // Datagrams queued and frames that go out at once need no waiting at all; now and
    // then the loop lets the pumps and timers have their turn even so.
    if (since_turn >= fair_share) {
      since_turn = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    auto [ec, datagrams] = co_await r.game.receive();
    if (ec) {
      log_line("udp read: " + os_text(ec));
      continue;
    }
    // One clock reading serves the datagrams up to the next wait: a dial or a write that
    // waited makes it stale.
    auto now = std::chrono::steady_clock::now();
    for (const auto& d : datagrams) {
      if (!cork_datagram(r, d, corked, now)) {
        co_await carry(r, d, corked);
        now = std::chrono::steady_clock::now();
      }
    }
    if (!corked.flush_now())
      co_await flush(r, corked);
    since_turn += static_cast<unsigned>(datagrams.size());
  }
}
