#pragma once

#include "load.hpp"
#include "stage.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// One measured run of each kind, with fresh processes, and what it found.

// The paths a datagram can take: straight to a UDP echo; from Beast's client to the echo
// bridge; through the floor (bench/floor_relay, the least a relay can be) to the echo bridge,
// ws:// only; through the relay to the echo bridge.
enum class path { udp_direct, ws_direct, floor, relay };

const char* path_name(path p);

// CPU seconds each process used inside the measuring window; -1 where it had no role.
struct cpu_split {
  double relay = -1;   // the relay, or the floor in its place
  double bridge = -1;  // the echo bridge, or the UDP echo
  double load = -1;
};

struct load_figures {
  load_result load;
  cpu_split cpu;
  uint64_t rcvbuf_drops = 0;  // the machine's RcvbufErrors over the whole run
  uint64_t sndbuf_drops = 0;
};

// `cpu` pins every process of the run, the generator included, to that CPU; -1 leaves
// them to the scheduler.
load_figures run_load(const programs& p, path via, bool tls, const load_shape& shape, int cpu);

struct open_figures {
  open_result open;
  cpu_split cpu;          // over the opening
  long rss_before = -1;   // the relay's VmRSS (KiB) before its first session
  long rss_after = -1;    // ... and with every session open and idle
  size_t logged = 0;      // sessions the relay logged as opened
  size_t refused = 0;     // ... and as failed
};

// Opens `shape.sessions` sessions through the relay (or the floor), or as many direct
// connections.
open_figures run_open(const programs& p, path via, bool tls, const open_shape& shape);
