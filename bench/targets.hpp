#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the relay is held to: every limit in one place, each judged as its row's figures
// come, all printed at the end with PASS or MISS. A missed target is no failure of the run.
class targets {
public:
  // One client's round trip: relay ÷ direct WS, at p50 and at p99.
  void round_trip(size_t size, double p50_ratio, double p99_ratio);
  // An echo rate row (`what` names it): relay ÷ direct WS, and the relay's CPU seconds per
  // 100,000 datagrams.
  void rate(const std::string& what, double ratio, double cpu_per_100k);
  // Against the floor (bench/floor_relay), the least a relay can spend on the same job:
  // a round-trip row's p50 and CPU per echo, relay ÷ floor ...
  void floor_round_trip(const std::string& what, double p50_ratio, double cpu_ratio);
  // ... and a ws:// rate row's echoes per second and CPU per echo.
  void floor_rate(const std::string& what, double rate_ratio, double cpu_ratio);
  // A room of players: relay ÷ direct WS at p99, and what the relay lost.
  void room(size_t clients, double p99_ratio, uint64_t lost);
  // The relay's VmRSS per idle session, `scheme` "ws://" or "wss://".
  void idle_memory(bool tls, const std::string& scheme, size_t sessions, double kib_per_session);
  // UDP loss against the kernel's receive-buffer drops, over every run that had UDP.
  void loss_is_drops(size_t matched, size_t runs, uint64_t lost, uint64_t rcvbuf);

  // The table; `quick` says its figures mean nothing.
  void print(bool quick) const;

private:
  struct target {
    std::string what;
    std::string figure;
    std::string limit;
    bool met;
  };

  std::vector<target> list_;
};
