/*
 * Gives each session a connected UDP socket of its own on one epoll, then sends one probe per
 * session with at most `concurrency` of them unanswered. An echo frees a place for the next
 * session, and a periodic scan resends or gives up where the timeout has passed. The loop ends
 * once opened and failed add up to the sessions asked for, or at an overall time limit that counts
 * the rest as failed.
 */
#include "udp_sessions.hpp"

#include "cpu_time.hpp"
#include "probe.hpp"
#include "udp_sockets.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <vector>

open_result open_udp_sessions(const sockaddr_in& target, const open_shape& shape,
                              const std::function<void(const open_result&)>& while_open)
{
  open_result r;
  struct pending {
    fd_holder fd;
    uint64_t sent_ns = 0;
    int tries = 0;
    // Set by the echo or by the second timeout, so a late or repeated echo is not counted again.
    bool done = false;
  };
  std::vector<pending> clients(shape.sessions);
  fd_holder ep(::epoll_create1(EPOLL_CLOEXEC));
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].fd = fd_holder(client_socket(target, false));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index doubles as the probe's client number, which ties an event, its socket and its echo
    // together.
    ev.data.u64 = i;
    if (clients[i].fd.get() < 0 || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, clients[i].fd.get(), &ev) != 0) {
      r.failed = shape.sessions;
      return r;
    }
  }

  std::array<uint8_t, max_probe_size> buf;
  auto send = [&](size_t i, uint64_t now) {
    fill_probe(buf.data(), {0, now, static_cast<uint32_t>(i), static_cast<uint32_t>(shape.size)});
    ::send(clients[i].fd.get(), buf.data(), shape.size, 0);
    clients[i].sent_ns = now;
    ++clients[i].tries;
  };

  // With 1000 sessions, 100 at a time and a timeout of 5 s, the bound below is 5 * 2 * (10 + 1) =
  // 110 s.
  uint64_t timeout = to_ns(shape.timeout);
  // Bounded whatever happens: two tries for every session, `concurrency` at a time.
  uint64_t give_up = now_ns() + timeout * 2 * (shape.sessions / std::max<size_t>(1, shape.concurrency) + 1);
  uint64_t first = now_ns(), last = first;
  double cpu_start = thread_cpu_seconds();
  size_t next = 0, waiting = 0;
  uint64_t next_scan = first + expiry_scan_ns;
  std::array<epoll_event, 64> events;
  while (r.opened + r.failed < shape.sessions) {
    uint64_t now = now_ns();
    if (now >= give_up) {
      // Replaces the count so far: sessions that had failed, that still wait and that never
      // started are all in the difference.
      r.failed = shape.sessions - r.opened;
      break;
    }
    while (waiting < shape.concurrency && next < shape.sessions) {
      send(next++, now);
      ++waiting;
    }
    int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), poll_ms);
    now = now_ns();
    for (int e = 0; e < n; ++e) {
      size_t i = events[static_cast<size_t>(e)].data.u64;
      // Read even for a session already done, or the level-triggered epoll would keep reporting
      // the socket.
      ssize_t got = ::recv(clients[i].fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      probe_head h;
      if (got <= 0 || clients[i].done || !read_probe(buf.data(), static_cast<size_t>(got), h) || h.client != i)
        continue;
      clients[i].done = true;
      ++r.opened;
      --waiting;
      last = now;
    }
    if (now >= next_scan) {
      next_scan = now + expiry_scan_ns;
      for (size_t i = 0; i < next; ++i) {
        pending& p = clients[i];
        if (p.done || now - p.sent_ns < timeout)
          continue;
        if (p.tries < 2) {
          // A second try keeps the place it holds in `waiting`; giving up hands that place to the
          // next session.
          send(i, now);
        } else {
          p.done = true;
          ++r.failed;
          --waiting;
        }
      }
    }
  }
  // Runs to the last echo, not to the last timeout, and is 0 if nothing opened.
  r.seconds = static_cast<double>(last - first) * 1e-9;
  r.load_cpu = thread_cpu_seconds() - cpu_start;
  if (while_open)
    while_open(r);
  return r;
}
