// The relay's benchmark: round trips, echo rates, sessions and CPU, each measured through
// the relay and, in the same run and interleaved with it, without it (a direct UDP echo,
// and Beast's WebSocket client straight to the same echo bridge) and through the floor, the
// smallest relay that does the same job over ws://. Everything runs on loopback; every
// figure is the median of several runs with fresh processes. It prints one report, with
// each target and whether it was met.
//
//   bridge_bench [--quick] [--reps N] [--seconds S] [--cpu N] [--only rtt,rate,room,sessions]
//                [--relay PATH] [--echo-bridge PATH] [--udp-echo PATH] [--floor PATH] [--svg FILE]
//
// --svg FILE draws the round trips and echo rates into FILE as well (picture.hpp).
// --quick is a smoke run for CI: tiny counts, a few seconds, figures not meaningful. The
// exit status is 1 when something did not work (a datagram came back altered, a session
// did not open, a process did not start); a missed target alone is no failure.

#include "load.hpp"
#include "report.hpp"
#include "scenarios.hpp"
#include "stage.hpp"
#include "support/built_program.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct config {
  bool quick = false;
  int reps = 5;          // runs per figure for round trips and rates
  int session_reps = 3;  // runs per figure for sessions
  int room_reps = 3;     // runs per figure for the room of players, 10 s each
  std::chrono::milliseconds warmup{300};
  std::chrono::milliseconds measure{1000};
  std::vector<size_t> session_counts{1000, 5000};
  int cpu = -1;
  std::set<std::string> only;
  programs progs;
  std::string svg;  // where the picture goes; empty: nowhere
};

bool wanted(const config& c, const std::string& kind)
{
  return c.only.empty() || c.only.count(kind) > 0;
}

int usage()
{
  std::fprintf(stderr,
               "usage: bridge_bench [--quick] [--reps N] [--seconds S] [--cpu N] [--only rtt,rate,room,sessions]\n"
               "                    [--relay PATH] [--echo-bridge PATH] [--udp-echo PATH] [--floor PATH] [--svg FILE]\n");
  return 2;
}

// A scratch directory of the run's own, removed with what it holds.
class scratch_dir {
public:
  scratch_dir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("no scratch directory");
    path_ = pattern;
  }
  ~scratch_dir()
  {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

std::string load_average()
{
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Every path of a row, `reps` times, in an order that turns each time: the baselines run
// among the relay's runs rather than before or after them.
template <class Run>
void interleaved(int reps, const std::vector<path>& paths, Run run)
{
  for (int r = 0; r < reps; ++r)
    for (size_t k = 0; k < paths.size(); ++k)
      run(paths[(k + static_cast<size_t>(r)) % paths.size()]);
}

}  // namespace

int main(int argc, char** argv)
{
  config c;
  c.progs = {built_program(BRIDGE_EXE), built_program(ECHO_BRIDGE_EXE), built_program(UDP_ECHO_EXE),
             built_program(FLOOR_RELAY_EXE), {}};
  c.cpu = last_allowed_cpu();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--quick") {
      c.quick = true;
    } else if (a == "--reps" && has_value) {
      c.reps = std::max(1, std::stoi(args[++i]));
      c.session_reps = std::min(c.session_reps, c.reps);
      c.room_reps = std::min(c.room_reps, c.reps);
    } else if (a == "--seconds" && has_value) {
      c.measure = std::chrono::milliseconds(static_cast<long>(std::stod(args[++i]) * 1000));
    } else if (a == "--cpu" && has_value) {
      c.cpu = std::stoi(args[++i]);
    } else if (a == "--only" && has_value) {
      std::stringstream kinds(args[++i]);
      for (std::string k; std::getline(kinds, k, ',');)
        c.only.insert(k);
    } else if (a == "--relay" && has_value) {
      c.progs.relay = args[++i];
    } else if (a == "--echo-bridge" && has_value) {
      c.progs.echo_bridge = args[++i];
    } else if (a == "--udp-echo" && has_value) {
      c.progs.udp_echo = args[++i];
    } else if (a == "--floor" && has_value) {
      c.progs.floor_relay = args[++i];
    } else if (a == "--svg" && has_value) {
      c.svg = args[++i];
    } else {
      return usage();
    }
  }
  if (c.quick) {
    c.reps = 1;
    c.session_reps = 1;
    c.room_reps = 1;
    c.warmup = std::chrono::milliseconds(50);
    c.measure = std::chrono::milliseconds(150);
    c.session_counts = {50, 200};
  }

  // The relay holds a socket per session, the bridge one per connection, the generator
  // one per client address: each needs room for the largest count.
  size_t most = *std::max_element(c.session_counts.begin(), c.session_counts.end());
  size_t limit = raise_open_files(most + 1024);
  if (limit < most + 256) {
    size_t fit = limit > 512 ? limit - 512 : 0;
    std::printf("note: the open-files limit is %zu; session counts capped at %zu\n", limit, fit);
    for (auto& n : c.session_counts)
      n = std::min(n, fit);
    most = std::min(most, fit);
  }

  scratch_dir scratch;
  c.progs.scratch = scratch.path();
  report rep;
  utsname u{};
  ::uname(&u);
  rep.heading(c.quick, c.reps, c.session_reps, c.measure, c.cpu, ::sysconf(_SC_NPROCESSORS_ONLN),
              std::string(u.sysname) + " " + u.release, load_average());

  const std::vector<path> all{path::udp_direct, path::ws_direct, path::floor, path::relay};
  load_shape base;
  base.warmup = c.warmup;
  base.measure = c.measure;

  if (wanted(c, "rtt")) {
    struct rtt_row {
      size_t size, clients;
      bool pinned;
    };
    for (rtt_row row : {rtt_row{64, 1, true}, rtt_row{1200, 1, true}, rtt_row{64, 50, false},
                        rtt_row{1200, 50, false}}) {
      load_shape s = base;
      s.size = row.size;
      s.clients = row.clients;
      s.window = 1;
      std::map<path, std::vector<load_figures>> runs;
      rep.begin_row("round trip " + std::to_string(row.size) + " B x " + std::to_string(row.clients));
      interleaved(c.reps, all, [&](path p) { runs[p].push_back(rep.guard_load(p, [&] {
        return run_load(c.progs, p, false, s, row.pinned ? c.cpu : -1);
      })); });
      rep.rtt_row(row.size, row.clients, row.pinned, runs);
    }
  }

  if (wanted(c, "rate")) {
    constexpr size_t in_flight = 128;
    for (bool tls : {false, true}) {
      // Over wss neither the direct UDP echo nor the floor (ws:// only) has anything to compare with.
      std::vector<path> paths = tls ? std::vector<path>{path::ws_direct, path::relay} : all;
      for (size_t size : {64, 1200}) {
        for (size_t clients : {1, 8}) {
          load_shape s = base;
          s.size = size;
          s.clients = clients;
          s.window = in_flight / clients;
          std::map<path, std::vector<load_figures>> runs;
          rep.begin_row(std::string(tls ? "wss " : "") + "rate " + std::to_string(size) + " B x " +
                        std::to_string(clients));
          interleaved(c.reps, paths, [&](path p) { runs[p].push_back(rep.guard_load(p, [&] {
            return run_load(c.progs, p, tls, s, -1);
          })); });
          rep.rate_row(tls, size, clients, in_flight, runs);
        }
      }
    }
  }

  if (wanted(c, "room")) {
    // A room of players: each client a game at 30 ticks a second, 100-byte datagrams.
    load_shape s = base;
    s.clients = c.quick ? 50 : 500;
    s.size = 100;
    s.interval = std::chrono::microseconds(1'000'000 / 30);
    s.measure = c.quick ? c.measure : std::chrono::milliseconds(10'000);
    std::map<path, std::vector<load_figures>> runs;
    rep.begin_row("room of " + std::to_string(s.clients));
    interleaved(c.room_reps, all, [&](path p) { runs[p].push_back(rep.guard_load(p, [&] {
      return run_load(c.progs, p, false, s, -1);
    })); });
    rep.room_row(s.clients, 30, runs);
  }

  if (wanted(c, "sessions")) {
    // No floor here: it dials one session at a time and waits for each, so its opening rate
    // would say nothing a relay could aim for.
    for (bool tls : {false, true}) {
      for (size_t n : c.session_counts) {
        open_shape s;
        s.sessions = n;
        std::map<path, std::vector<open_figures>> runs;
        rep.begin_row(std::string(tls ? "wss" : "ws") + " sessions x " + std::to_string(n));
        interleaved(c.session_reps, {path::ws_direct, path::relay}, [&](path p) {
          runs[p].push_back(rep.guard_open(p, [&] { return run_open(c.progs, p, tls, s); }));
        });
        rep.session_row(tls, n, n == most, runs);
      }
    }
  }

  rep.finish(load_average());
  if (!c.svg.empty()) {
    std::ofstream out(c.svg, std::ios::trunc);
    out << rep.drawing().svg(c.quick ? std::string("Relay benchmark: a smoke run, whose figures mean nothing")
                                     : "Relay benchmark: medians of " + std::to_string(c.reps) + " runs per figure");
    if (!out) {
      std::fprintf(stderr, "bridge_bench: could not write %s\n", c.svg.c_str());
      return 1;
    }
  }
  return rep.failed() ? 1 : 0;
}
