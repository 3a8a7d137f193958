#include "udp_load.hpp"

#include "cpu_time.hpp"
#include "probe.hpp"
#include "udp_sockets.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Every client's first datagram must be back within this, before the run starts.
constexpr uint64_t prime_limit_ns = 10'000'000'000;
constexpr uint64_t prime_retry_ns = 500'000'000;
constexpr size_t prime_group = 50;
// The sequence number of that first datagram, outside those of the run.
constexpr uint64_t prime_seq = UINT64_MAX;

// A datagram in flight, filed at its sequence number modulo the ring's size.
struct slot {
  uint64_t seq = 0;
  uint64_t sent_ns = 0;
  bool live = false;
};

struct client {
  fd_holder fd;
  uint32_t id = 0;
  uint64_t next_seq = 0;
  size_t inflight = 0;
  std::vector<slot> ring;
  uint64_t next_send_ns = 0;  // paced runs: when the next datagram is due
};

class udp_run {
public:
  udp_run(const load_shape& shape) : shape_(shape) {}

  load_result run(const sockaddr_in& target, const window_hooks& hooks);

private:
  bool prime(int ep);
  void send(client& c, size_t count, uint64_t now);
  void receive(client& c, uint64_t now);
  void expire(uint64_t now);
  // Paced runs: every client whose time has come sends its next datagram.
  void pace(uint64_t now);

  const load_shape& shape_;
  std::vector<client> clients_;
  batch_buffers in_, out_;
  load_result r_;
  bool sending_ = true;
  bool measuring_ = false;
  uint64_t window_start_ = 0;
  size_t inflight_ = 0;
};

// The relay opens a client's session with its first datagram, dialling one session at a
// time; that happens here, before the clock starts, with one datagram per client.
bool udp_run::prime(int ep)
{
  std::array<uint8_t, max_probe_size> buf;
  auto send_prime = [&](client& c) {
    fill_probe(buf.data(), {prime_seq, now_ns(), c.id, static_cast<uint32_t>(shape_.size)});
    ::send(c.fd.get(), buf.data(), shape_.size, 0);
  };
  std::vector<bool> back(clients_.size());
  uint64_t give_up = now_ns() + prime_limit_ns;
  std::array<epoll_event, 64> events;
  // A few dozen clients at a time: hundreds at once would overflow a receive buffer on
  // the way. One whose first datagram has not come back after a while sends it again.
  for (size_t from = 0; from < clients_.size(); from += prime_group) {
    size_t to = std::min(clients_.size(), from + prime_group);
    for (size_t i = from; i < to; ++i)
      send_prime(clients_[i]);
    size_t waiting = to - from;
    uint64_t next_retry = now_ns() + prime_retry_ns;
    while (waiting > 0) {
      if (now_ns() >= give_up)
        return false;
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), poll_ms);
      for (int e = 0; e < n; ++e) {
        size_t i = events[static_cast<size_t>(e)].data.u64;
        ssize_t got = 0;
        while ((got = ::recv(clients_[i].fd.get(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
          probe_head h;
          if (read_probe(buf.data(), static_cast<size_t>(got), h) && h.seq == prime_seq && !back[i]) {
            back[i] = true;
            --waiting;
          }
        }
      }
      if (waiting > 0 && now_ns() >= next_retry) {
        for (size_t i = from; i < to; ++i)
          if (!back[i])
            send_prime(clients_[i]);
        next_retry = now_ns() + prime_retry_ns;
      }
    }
  }
  return true;
}

void udp_run::send(client& c, size_t count, uint64_t now)
{
  while (count > 0) {
    size_t n = std::min(count, batch);
    for (size_t i = 0; i < n; ++i) {
      uint64_t seq = c.next_seq++;
      slot& s = c.ring[seq & (c.ring.size() - 1)];
      if (s.live) {  // the ring came round to one long given up on
        s.live = false;
        --c.inflight;
        --inflight_;
      }
      s = {seq, now, true};
      fill_probe(out_.data[i].data(), {seq, now, c.id, static_cast<uint32_t>(shape_.size)});
      out_.iov[i].iov_len = shape_.size;
    }
    int sent = ::sendmmsg(c.fd.get(), out_.msgs.data(), static_cast<unsigned>(n), 0);
    size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    // What the system would not take never left: it frees its place for the expiry scan.
    for (size_t i = done; i < n; ++i)
      c.ring[(c.next_seq - n + i) & (c.ring.size() - 1)].live = false;
    c.inflight += done;
    inflight_ += done;
    r_.sent += done;
    if (done < n)
      return;
    count -= n;
  }
}

void udp_run::receive(client& c, uint64_t now)
{
  int got = ::recvmmsg(c.fd.get(), in_.msgs.data(), batch, MSG_DONTWAIT, nullptr);
  if (got <= 0)
    return;
  size_t refill = 0;
  for (int i = 0; i < got; ++i) {
    probe_head h;
    size_t n = in_.msgs[static_cast<size_t>(i)].msg_len;
    if (!read_probe(in_.data[static_cast<size_t>(i)].data(), n, h) || h.client != c.id ||
        h.size != shape_.size) {
      ++r_.bad;
      continue;
    }
    if (h.seq == prime_seq)
      continue;  // a first datagram sent twice: its second echo
    slot& s = c.ring[h.seq & (c.ring.size() - 1)];
    if (!s.live || s.seq != h.seq || s.sent_ns != h.sent_ns) {
      ++r_.bad;
      continue;
    }
    s.live = false;
    --c.inflight;
    --inflight_;
    r_.record_echo(now, h.sent_ns, measuring_, window_start_);
    ++refill;
  }
  if (sending_ && refill > 0 && shape_.interval.count() == 0)
    send(c, refill, now_ns());
}

void udp_run::expire(uint64_t now)
{
  uint64_t limit = to_ns(shape_.loss_timeout);
  for (auto& c : clients_) {
    for (auto& s : c.ring) {
      if (s.live && now - s.sent_ns > limit) {
        s.live = false;
        --c.inflight;
        --inflight_;
      }
    }
    // Places left empty by a short send are refilled here too.
    size_t want = shape_.window > c.inflight ? shape_.window - c.inflight : 0;
    if (sending_ && want > 0 && shape_.interval.count() == 0)
      send(c, want, now);
  }
}

void udp_run::pace(uint64_t now)
{
  uint64_t every = static_cast<uint64_t>(std::chrono::nanoseconds(shape_.interval).count());
  for (auto& c : clients_) {
    if (now < c.next_send_ns)
      continue;
    send(c, 1, now);
    c.next_send_ns += every;
    if (c.next_send_ns <= now)  // fallen behind: no catching up in a burst
      c.next_send_ns = now + every;
  }
}

load_result udp_run::run(const sockaddr_in& target, const window_hooks& hooks)
{
  fd_holder ep(::epoll_create1(EPOLL_CLOEXEC));
  size_t ring = std::bit_ceil(std::max<size_t>(64, shape_.window * 64));
  clients_.resize(shape_.clients);
  for (size_t i = 0; i < clients_.size(); ++i) {
    client& c = clients_[i];
    c.fd = fd_holder(client_socket(target, true));
    c.id = static_cast<uint32_t>(i);
    c.ring.resize(ring);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (c.fd.get() < 0 || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) {
      r_.failed = true;
      r_.why = std::string("udp socket: ") + std::strerror(errno);
      return std::move(r_);
    }
  }

  if (!prime(ep.get())) {
    r_.failed = true;
    r_.why = "the first datagrams did not all come back";
    return std::move(r_);
  }

  uint64_t begin = now_ns();
  uint64_t warm_end = begin + to_ns(shape_.warmup);
  uint64_t measure_end = warm_end + to_ns(shape_.measure);
  uint64_t drain_end = measure_end + to_ns(shape_.loss_timeout);
  double cpu_start = 0;
  uint64_t next_scan = begin + expiry_scan_ns;

  bool paced = shape_.interval.count() > 0;
  if (paced) {
    // The clients' ticks spread evenly over one interval, as players' would be.
    uint64_t every = static_cast<uint64_t>(std::chrono::nanoseconds(shape_.interval).count());
    for (size_t i = 0; i < clients_.size(); ++i)
      clients_[i].next_send_ns = begin + every * i / clients_.size();
  } else {
    for (auto& c : clients_)
      send(c, shape_.window, now_ns());
  }

  std::array<epoll_event, 64> events;
  for (;;) {
    uint64_t now = now_ns();
    if (!measuring_ && sending_ && now >= warm_end) {
      if (hooks.start)
        hooks.start();
      cpu_start = thread_cpu_seconds();
      window_start_ = now_ns();
      measuring_ = true;
    }
    if (measuring_ && now >= measure_end) {
      r_.load_cpu = thread_cpu_seconds() - cpu_start;
      r_.seconds = static_cast<double>(now - window_start_) * 1e-9;
      if (hooks.end)
        hooks.end();
      measuring_ = false;
      sending_ = false;
    }
    if (!sending_ && (inflight_ == 0 || now >= drain_end))
      break;
    if (now >= next_scan) {
      expire(now);
      next_scan = now + expiry_scan_ns;
    }

    if (paced && sending_)
      pace(now);
    // A paced run wakes at least every millisecond to keep its clients' ticks.
    int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), paced ? 1 : poll_ms);
    if (n <= 0)
      continue;
    now = now_ns();
    for (int i = 0; i < n; ++i)
      receive(clients_[events[static_cast<size_t>(i)].data.u64], now);
  }
  return std::move(r_);
}

}  // namespace

load_result run_udp_load(const sockaddr_in& target, const load_shape& shape, const window_hooks& hooks)
{
  auto run = std::make_unique<udp_run>(shape);
  return run->run(target, hooks);
}
