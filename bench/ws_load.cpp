/*
 * Drives a whole load run from the callbacks of one io_context on one thread, so the shared
 * counters and flags need no lock. All clients connect first; then each keeps one read pending and
 * writes one message at a time, while a timer moves the run from warm-up through measuring to
 * draining. Without an interval, a good echo makes the next write due and keeps the window full;
 * with one, a timer per client does. The run ends when stop() has closed the sockets and the
 * remaining handlers have finished.
 */
#include "ws_load.hpp"

#include "cpu_time.hpp"
#include "probe.hpp"
#include "ws_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <array>
#include <bit>
#include <memory>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

// One client of a load run: its writes go one at a time, as Beast requires; what is due
// while one is under way waits in `due`. Over TCP the echoes come back in order, so the
// datagrams in flight are a queue.
template <class Link>
struct client {
  std::unique_ptr<Link> ws;
  uint32_t id = 0;
  uint64_t next_seq = 0;
  std::vector<probe_head> queue;  // a ring: [head, head + count)
  size_t head = 0, count = 0;
  size_t due = 0;
  bool writing = false;
  beast::flat_buffer in;
  std::array<uint8_t, max_probe_size> out{};
  std::unique_ptr<asio::steady_timer> pacer;  // paced runs only
};

template <class Link>
class ws_run {
public:
  // Target and shape are held by reference, so both must outlive the run.
  ws_run(const ws_target& t, const load_shape& shape) : target_(t), shape_(shape), tls_(client_tls(t)) {}

  load_result run(const window_hooks& hooks);

private:
  void read(client<Link>& c);
  void write(client<Link>& c);
  void on_read(client<Link>& c, boost::system::error_code ec);
  void stop();
  // Paced runs: each client's next datagram, every interval.
  void tick(client<Link>& c);

  const ws_target& target_;
  const load_shape& shape_;
  std::unique_ptr<ssl::context> tls_;
  asio::io_context io_{1};
  asio::steady_timer phase_{io_};  // the edges of the measuring window, then the drain's end
  // Declared after `io_` and so destroyed before it, as the sockets and timers inside depend on
  // that context.
  std::vector<std::unique_ptr<client<Link>>> clients_;
  load_result r_;
  // The sum of all clients' `count`; the two change together.
  size_t inflight_ = 0;
  bool sending_ = true;
  bool measuring_ = false;
  bool stopped_ = false;
  uint64_t window_start_ = 0;
};

template <class Link>
void ws_run<Link>::read(client<Link>& c)
{
  c.ws->async_read(c.in, [this, &c](boost::system::error_code ec, size_t) { on_read(c, ec); });
}

template <class Link>
void ws_run<Link>::on_read(client<Link>& c, boost::system::error_code ec)
{
  // No new read is started after an error. Whatever that client had in flight stays counted, and
  // the drain then ends by its timer.
  if (ec || stopped_)
    return;
  uint64_t now = now_ns();
  probe_head h;
  auto* p = static_cast<const uint8_t*>(c.in.data().data());
  // Only the oldest datagram in flight can be the next echo. A mismatch counts as bad and leaves
  // the queue as it was.
  const probe_head* expected = c.count > 0 ? &c.queue[c.head] : nullptr;
  if (!read_probe(p, c.in.size(), h) || !expected || h.seq != expected->seq ||
      h.sent_ns != expected->sent_ns || h.client != c.id || h.size != shape_.size) {
    ++r_.bad;
  } else {
    c.head = (c.head + 1) & (c.queue.size() - 1);
    --c.count;
    --inflight_;
    r_.record_echo(now, h.sent_ns, measuring_, window_start_);
    if (sending_ && shape_.interval.count() == 0) {
      // If a write is under way, its completion picks this one up; starting a second here would
      // break the rule of one at a time.
      ++c.due;
      if (!c.writing)
        write(c);
    }
  }
  // The next read appends to this buffer, so leftovers would be parsed in place of the new
  // message. `p` is not valid after this.
  c.in.consume(c.in.size());
  if (!sending_ && inflight_ == 0)
    stop();
  else
    read(c);
}

template <class Link>
void ws_run<Link>::write(client<Link>& c)
{
  // The chain of writes ends here, and clearing `writing` lets a later echo or tick start it
  // again.
  if (c.due == 0 || !sending_ || stopped_) {
    c.writing = false;
    return;
  }
  --c.due;
  c.writing = true;
  // Stamped when the write starts, so time spent waiting in `due` is not part of the round trip.
  probe_head h{c.next_seq++, now_ns(), c.id, static_cast<uint32_t>(shape_.size)};
  fill_probe(c.out.data(), h);
  // Queued before the write begins, so that the echo finds its entry.
  c.queue[(c.head + c.count) & (c.queue.size() - 1)] = h;
  ++c.count;
  ++inflight_;
  ++r_.sent;
  // The buffer must stay untouched until the write completes, which is why it belongs to the
  // client and not to this call.
  c.ws->async_write(asio::buffer(c.out.data(), shape_.size), [this, &c](boost::system::error_code ec, size_t) {
    if (ec) {
      c.writing = false;
      return;
    }
    // Takes the next one due: a window of 3 starts with `due` at 3, and successive writes bring it
    // to 2, 1 and 0 before the chain stops.
    write(c);
  });
}

template <class Link>
void ws_run<Link>::tick(client<Link>& c)
{
  // Counted from the previous expiry, not from now, so a late handler does not shift the ticks
  // that follow.
  c.pacer->expires_at(c.pacer->expiry() + shape_.interval);
  c.pacer->async_wait([this, &c](boost::system::error_code ec) {
    if (ec || !sending_ || stopped_)
      return;
    ++c.due;
    if (!c.writing)
      write(c);
    tick(c);
  });
}

template <class Link>
void ws_run<Link>::stop()
{
  if (stopped_)
    return;
  // Set before the sockets close, so handlers already queued with success also see it and start
  // nothing new.
  stopped_ = true;
  phase_.cancel();
  for (auto& c : clients_) {
    if (c->pacer)
      c->pacer->cancel();
    boost::system::error_code ignored;
    // Closed without a WebSocket closing handshake; pending reads and writes complete with an
    // error, and io_.run() can return.
    beast::get_lowest_layer(*c->ws).close(ignored);
  }
}

template <class Link>
load_result ws_run<Link>::run(const window_hooks& hooks)
{
  bool paced = shape_.interval.count() > 0;
  // A paced client has as many in flight as its round trip spans intervals, and more.
  size_t ring = std::bit_ceil(paced ? size_t(256) : shape_.window + 1);
  for (size_t i = 0; i < shape_.clients; ++i) {
    auto c = std::make_unique<client<Link>>();
    c->ws = make_link<Link>(io_, tls_.get());
    c->id = static_cast<uint32_t>(i);
    // A power of two lets `& (size - 1)` wrap the index: a window of 10 gives bit_ceil(11) = 16
    // places, and 15 + 1 becomes 0.
    c->queue.resize(ring);
    clients_.push_back(std::move(c));
  }

  // Every client connects before the clock starts.
  size_t opened = 0;
  // A failed connect still counts as opened, or the loop below would wait for it; `why` keeps the
  // last failure.
  for (auto& c : clients_)
    asio::co_spawn(io_, open_link(*c->ws, target_), [&](std::exception_ptr e, boost::system::error_code ec) {
      if (e || ec) {
        r_.failed = true;
        r_.why = e ? "exception while connecting" : "connect: " + ec.message();
      }
      ++opened;
    });
  while (opened < clients_.size() && io_.run_one() > 0) {
  }
  // Running out of work just now stopped the context.
  io_.restart();
  if (r_.failed) {
    stop();
    io_.run();
    return std::move(r_);
  }

  auto end_drain = [&] {
    phase_.expires_after(shape_.loss_timeout);
    phase_.async_wait([this](boost::system::error_code ec) {
      if (!ec)
        stop();
    });
  };
  auto end_window = [&] {
    phase_.expires_after(shape_.measure);
    // `cpu_start` is read when the wait is set up, at the start of the window. The locals captured
    // by reference stay valid because run() does not return before io_.run() does.
    phase_.async_wait([&, this, cpu_start = thread_cpu_seconds()](boost::system::error_code ec) {
      if (ec)
        return;
      // Both readings come before the hook, so its own cost stays out of them.
      r_.load_cpu = thread_cpu_seconds() - cpu_start;
      r_.seconds = static_cast<double>(now_ns() - window_start_) * 1e-9;
      if (hooks.end)
        hooks.end();
      measuring_ = false;
      sending_ = false;
      // With nothing in flight, no echo is left to call stop() from on_read().
      if (inflight_ == 0)
        stop();
      else
        end_drain();
    });
  };
  phase_.expires_after(shape_.warmup);
  phase_.async_wait([&, this](boost::system::error_code ec) {
    if (ec)
      return;
    if (hooks.start)
      hooks.start();
    // Taken after the hook, so the time it needs is outside the window.
    window_start_ = now_ns();
    measuring_ = true;
    end_window();
  });

  auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < clients_.size(); ++i) {
    auto& c = clients_[i];
    if (paced) {
      // The clients' ticks spread evenly over one interval, as players' would be.
      c->pacer = std::make_unique<asio::steady_timer>(io_);
      c->pacer->expires_at(began + shape_.interval * static_cast<long>(i) / static_cast<long>(clients_.size()));
      // tick() adds an interval before it waits: 4 clients at 20 ms are set to 0, 5, 10 and 15 ms
      // and first send at 20, 25, 30 and 35 ms.
      tick(*c);
    } else {
      c->due = shape_.window;
      write(*c);
    }
    read(*c);
  }
  io_.run();
  if (r_.seconds == 0 && !r_.failed) {
    r_.failed = true;
    r_.why = "a connection failed during the run";
  }
  return std::move(r_);
}

}  // namespace

load_result run_ws_load(const ws_target& target, const load_shape& shape, const window_hooks& hooks)
{
  // The link type is settled once here, so the handlers need no test for TLS.
  if (target.tls)
    return std::make_unique<ws_run<tls_link>>(target, shape)->run(hooks);
  return std::make_unique<ws_run<plain_link>>(target, shape)->run(hooks);
}
