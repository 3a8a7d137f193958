#pragma once

#include "picture.hpp"
#include "scenarios.hpp"
#include "targets.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

// The benchmark's report: a table per kind of measurement, printed row by row as each is
// done, then the targets with PASS or MISS (targets.hpp judges them). Runs that failed are
// kept out of the figures (figures.hpp) and listed at the end, and make the exit status 1.
class report {
public:
  // Names the row whose runs come next, in the progress lines on standard error.
  void begin_row(const std::string& label);

  void heading(bool quick, int reps, int session_reps, std::chrono::milliseconds measure, int cpu, long cpus,
               const std::string& system, const std::string& load);

  // Runs `run`, turning a failure to start into a run marked as failed.
  template <class Run>
  load_figures guard_load(path p, Run run)
  {
    progress(p);
    try {
      return run();
    } catch (const std::exception& e) {
      load_figures f;
      f.load.failed = true;
      f.load.why = e.what();
      return f;
    }
  }

  template <class Run>
  open_figures guard_open(path p, Run run)
  {
    progress(p);
    try {
      return run();
    } catch (const std::exception& e) {
      problems_.push_back(std::string(path_name(p)) + ": " + e.what());
      open_figures f;
      f.open.failed = 1;
      return f;
    }
  }

  using load_runs = std::map<path, std::vector<load_figures>>;
  using open_runs = std::map<path, std::vector<open_figures>>;

  void rtt_row(size_t size, size_t clients, bool pinned, const load_runs& runs);
  // `tls`: the relay dials wss://, the direct baseline speaks wss, and there is no direct UDP.
  void rate_row(bool tls, size_t size, size_t clients, size_t in_flight, const load_runs& runs);
  // Clients each sending at `per_second`, whatever comes back.
  void room_row(size_t clients, int per_second, const load_runs& runs);
  // `largest`: the row the memory target is judged on.
  void session_row(bool tls, size_t sessions, bool largest, const open_runs& runs);

  void finish(const std::string& load);
  bool failed() const { return !problems_.empty(); }
  // The round trips and rates so far, drawn.
  const picture& drawing() const { return picture_; }

private:
  void progress(path p);
  void section(const char* name, const char* title, const char* header, const char* rule);
  // Keeps the runs that worked and files the others as problems.
  std::vector<load_figures> usable(const std::string& row, path p, const load_runs& runs);
  void check_loss(const std::string& row, path p, const std::vector<load_figures>& runs);

  std::string section_;
  std::string progress_row_;
  targets targets_;
  picture picture_;
  std::vector<std::string> problems_;
  std::vector<std::string> notes_;
  bool quick_ = false;
  size_t loss_runs_ = 0, loss_matched_ = 0;
  uint64_t lost_total_ = 0, rcvbuf_total_ = 0;
  // The CPU table, printed after the rates: one line per rate row.
  std::vector<std::string> cpu_lines_;
  // Relay VmRSS growth (KiB, median) by scheme and session count.
  std::map<std::pair<bool, size_t>, double> rss_growth_;
};
