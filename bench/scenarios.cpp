/*
 * Carries out one benchmark run: starts the echo end, then the relay or floor where the path has
 * one, drives the load from this process, and returns the result with CPU, memory and drop
 * figures. The echo end must come first, because the relay is started with the bridge's URL. CPU
 * is read in callbacks handed to the load code, so the cost of starting processes stays out of it.
 */
#include "scenarios.hpp"

#include "proc_stats.hpp"
#include "udp_load.hpp"
#include "udp_sessions.hpp"
#include "ws_load.hpp"
#include "ws_sessions.hpp"

#include <chrono>
#include <optional>
#include <thread>

namespace {

// Once the last echo is back, the relay's log and memory are given this long to settle.
constexpr auto settle = std::chrono::milliseconds(300);

// utime + stime of a process at the start of a window, turned into its use over the
// window at the end.
struct cpu_meter {
  // A pid of -1 means the process has no part in this path, and used() then gives -1 rather than a
  // 0 that would read as no CPU spent.
  pid_t pid = -1;
  double start = 0;

  void begin()
  {
    if (pid > 0)
      start = process_cpu_seconds(pid);
  }
  double used() const { return pid > 0 ? process_cpu_seconds(pid) - start : -1; }
};

bool relayed(path p)
{
  return p == path::relay || p == path::floor;
}

relay_proc start_relaying(const programs& p, path via, const echo_bridge_proc& bridge, int cpu)
{
  return via == path::floor ? start_floor_relay(p, bridge, cpu) : start_relay(p, bridge, cpu);
}

}  // namespace

const char* path_name(path p)
{
  switch (p) {
  case path::udp_direct:
    return "direct UDP";
  case path::ws_direct:
    return "direct WS";
  case path::floor:
    return "floor";
  case path::relay:
    return "relay";
  }
  return "?";
}

load_figures run_load(const programs& p, path via, bool tls, const load_shape& shape, int cpu)
{
  // Locals are destroyed in reverse order, so the relay goes before the bridge it is connected to.
  std::optional<udp_echo_proc> udp;
  std::optional<echo_bridge_proc> bridge;
  std::optional<relay_proc> relay;
  cpu_meter bridge_cpu, relay_cpu;
  if (via == path::udp_direct) {
    udp = start_udp_echo(p, cpu);
    bridge_cpu.pid = udp->proc->pid();
  } else {
    bridge = start_echo_bridge(p, tls, cpu);
    bridge_cpu.pid = bridge->proc->pid();
  }
  // The bridge is always set here: only udp_direct leaves it empty, and that path is not relayed.
  if (relayed(via)) {
    relay = start_relaying(p, via, *bridge, cpu);
    relay_cpu.pid = relay->proc->pid();
  }

  load_figures f;
  pin_thread pinned(cpu);
  // The hooks write to f.cpu while f.load is still being produced; they are separate members, so
  // assigning the result afterwards does not wipe the CPU figures.
  window_hooks hooks{[&] {
                       bridge_cpu.begin();
                       relay_cpu.begin();
                     },
                     [&] {
                       f.cpu.bridge = bridge_cpu.used();
                       f.cpu.relay = relay_cpu.used();
                     }};
  udp_drops before = read_udp_drops();
  if (via == path::ws_direct)
    f.load = run_ws_load({bridge->port, tls, bridge->cert_file}, shape, hooks);
  else
    f.load = run_udp_load(relay ? relay->listen : udp->at, shape, hooks);
  udp_drops after = read_udp_drops();
  f.cpu.load = f.load.load_cpu;
  f.rcvbuf_drops = after.rcvbuf - before.rcvbuf;
  f.sndbuf_drops = after.sndbuf - before.sndbuf;
  return f;
}

open_figures run_open(const programs& p, path via, bool tls, const open_shape& shape)
{
  echo_bridge_proc bridge = start_echo_bridge(p, tls, -1);
  std::optional<relay_proc> relay;
  cpu_meter bridge_cpu{bridge.proc->pid()}, relay_cpu;
  open_figures f;
  if (relayed(via)) {
    relay = start_relaying(p, via, bridge, -1);
    relay_cpu.pid = relay->proc->pid();
    // The baseline is read only after start-up has settled, or memory the relay takes on starting
    // would count as growth per session.
    std::this_thread::sleep_for(settle);
    f.rss_before = resident_kib(relay_cpu.pid);
  }
  bridge_cpu.begin();
  relay_cpu.begin();
  // CPU is read first, so the waiting below is not charged to the opening.
  auto while_open = [&](const open_result& open) {
    f.cpu.bridge = bridge_cpu.used();
    f.cpu.relay = relay_cpu.used();
    if (!relay)
      return;
    // The relay's log can trail the opened sessions, so the count gets up to five seconds to catch
    // up before it is copied.
    relay->proc->wait_counted(0, open.opened, std::chrono::seconds(5));
    std::this_thread::sleep_for(settle);
    f.rss_after = resident_kib(relay_cpu.pid);
    f.logged = relay->opened();
    f.refused = relay->refused();
  };
  if (relay)
    f.open = open_udp_sessions(relay->listen, shape, while_open);
  else
    f.open = open_ws_sessions({bridge.port, tls, bridge.cert_file}, shape, while_open);
  f.cpu.load = f.open.load_cpu;
  return f;
}
