#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the load generators share: the shape of a run and what it measured. A run first
// warms up, then measures for a fixed time, then stops sending and waits for what is
// still in flight; only the measuring window counts towards rates and round-trip times.

struct load_shape {
  size_t clients = 1;
  size_t window = 1;   // datagrams each client keeps in flight: 1 is ping-pong
  size_t size = 64;    // bytes per datagram
  std::chrono::milliseconds warmup{200};
  std::chrono::milliseconds measure{1000};
  // A datagram not back after this is given up as lost and its place in the window
  // refilled; it is also how long the end of a run waits for stragglers.
  std::chrono::milliseconds loss_timeout{300};
  // Not zero: each client sends one datagram every `interval`, whatever comes back, as a
  // game does at its tick rate; `window` is then not used.
  std::chrono::microseconds interval{0};
};

inline uint64_t to_ns(std::chrono::milliseconds d)
{
  return static_cast<uint64_t>(d.count()) * 1'000'000u;
}

struct load_result {
  uint64_t sent = 0;
  uint64_t received = 0;  // came back intact, once, as sent
  uint64_t bad = 0;       // came back but not as sent, or not expected
  uint64_t measured = 0;  // of `received`, those that came back inside the measuring window
  double seconds = 0;     // the measuring window's length
  double load_cpu = 0;    // the generator thread's CPU seconds inside the window
  std::vector<uint32_t> rtt_ns;  // sent and back inside the window
  bool failed = false;    // it could not run at all: `why` says why
  std::string why;

  uint64_t lost() const { return sent > received ? sent - received : 0; }

  // One datagram back intact at `now_ns`; it counts towards the window when it both left
  // and came back inside it.
  void record_echo(uint64_t now_ns, uint64_t sent_ns, bool measuring, uint64_t window_start_ns)
  {
    ++received;
    if (!measuring)
      return;
    ++measured;
    if (sent_ns >= window_start_ns)
      rtt_ns.push_back(static_cast<uint32_t>(std::min<uint64_t>(now_ns - sent_ns, UINT32_MAX)));
  }
};

// Called at the edges of the measuring window, to sample other processes' counters.
struct window_hooks {
  std::function<void()> start;
  std::function<void()> end;
};

// Opening sessions: each of `sessions` clients sends one datagram and waits for its echo,
// with at most `concurrency` of them waiting at a time.
struct open_shape {
  size_t sessions = 1000;
  size_t concurrency = 32;
  size_t size = 64;
  std::chrono::milliseconds timeout{5000};  // for one session; it is tried twice
};

struct open_result {
  size_t opened = 0;
  size_t failed = 0;
  double seconds = 0;   // from the first datagram sent to the last echo back
  double load_cpu = 0;  // the generator thread's CPU seconds meanwhile
};
