#pragma once

#include "child.hpp"

#include <netinet/in.h>
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// The processes a benchmark run sets up around the load generator, each started fresh
// for the run and gone with it.

struct programs {
  std::string relay;        // brisalto-bridge
  std::string echo_bridge;  // bench/echo_bridge
  std::string udp_echo;     // bench/udp_echo
  std::string floor_relay;  // bench/floor_relay
  std::filesystem::path scratch;  // where the wss certificate goes
};

struct echo_bridge_proc {
  std::unique_ptr<child> proc;
  uint16_t port = 0;
  bool tls = false;
  std::string cert_file;  // wss only: what the relay and the direct client trust

  std::string url() const;
};

struct relay_proc {
  std::unique_ptr<child> proc;
  sockaddr_in listen{};

  // Sessions the relay has logged as opened, and as failed to open.
  size_t opened() const { return proc->counted(0); }
  size_t refused() const { return proc->counted(1); }
};

struct udp_echo_proc {
  std::unique_ptr<child> proc;
  sockaddr_in at{};
};

// `cpu` pins the process and its threads to that CPU; -1 leaves it free. Each waits for
// its process to say it is ready and throws std::runtime_error when it does not.
echo_bridge_proc start_echo_bridge(const programs& p, bool tls, int cpu);
relay_proc start_relay(const programs& p, const echo_bridge_proc& bridge, int cpu);
// The floor takes the relay's command line and says what it says, ws:// only.
relay_proc start_floor_relay(const programs& p, const echo_bridge_proc& bridge, int cpu);
udp_echo_proc start_udp_echo(const programs& p, int cpu);

// Runs the calling thread on `cpu` alone while it lives (nothing when `cpu` is -1).
class pin_thread {
public:
  explicit pin_thread(int cpu);
  pin_thread(const pin_thread&) = delete;
  pin_thread& operator=(const pin_thread&) = delete;
  ~pin_thread();

private:
  bool pinned_ = false;
  cpu_set_t before_{};
};

// The CPU the pinned runs use: the last one this process may run on.
int last_allowed_cpu();

// Raises this process's soft limit on open files (children inherit it) to at least
// `wanted` if the hard limit allows; returns the soft limit in force afterwards.
size_t raise_open_files(size_t wanted);
