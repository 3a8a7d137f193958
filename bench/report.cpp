/*
 * Prints the benchmark report as Markdown on stdout, one table row per call, while gathering what
 * can only be told at the end. Each row method filters its runs, takes medians over those left,
 * prints the row and passes ratios to the targets; round-trip and rate rows also feed the picture.
 * Problems, notes, loss totals, CPU lines and memory growth build up in members across calls.
 * heading() therefore comes first, rows of one section come together, and finish() comes last to
 * print what was gathered.
 */
#include "report.hpp"

#include "figure_text.hpp"
#include "figures.hpp"

void report::heading(bool quick, int reps, int session_reps, std::chrono::milliseconds measure, int cpu, long cpus,
                     const std::string& system, const std::string& load)
{
  // Kept for finish(), which hands it to the targets when they are printed.
  quick_ = quick;
  std::printf("# brisalto-bridge benchmark%s\n\n", quick ? " (--quick: a smoke run, figures not meaningful)" : "");
  std::printf("%s, %ld CPUs, load average %s at the start. Loopback only. Each figure is the median of %d run%s\n"
              "(%d for sessions) of %.1f s, fresh processes for each run, the relay's runs interleaved with\n"
              "the baselines'. Pinned rows run every process on CPU %d. The floor is bench/floor_relay, the\n"
              "least a relay can do for the same job (one thread, ws:// only), in the relay's place.\n",
              system.c_str(), cpus, load.c_str(), reps, reps == 1 ? "" : "s", session_reps,
              static_cast<double>(measure.count()) / 1000, cpu);
  // Stdout is usually fully buffered when redirected to a file or pipe; flushing here and after
  // each row lets a long benchmark be followed as it goes.
  std::fflush(stdout);
}

// Goes to stderr so that the Markdown on stdout stays free of it. The label is the one last given
// to begin_row(), which has to be called before the row's runs start.
void report::progress(path p)
{
  std::fprintf(stderr, "  %s: %s\n", progress_row_.c_str(), path_name(p));
}

void report::begin_row(const std::string& label)
{
  progress_row_ = label;
}

// Prints the title and table header when the section changes and nothing while it stays the same.
// Rows of one section must therefore be printed in succession: coming back to an earlier section
// would start a second table under the same title.
void report::section(const char* name, const char* title, const char* header, const char* rule)
{
  if (section_ == name)
    return;
  section_ = name;
  std::printf("\n## %s\n\n%s\n%s\n", title, header, rule);
}

// Picks the runs whose figures can enter a median and records a problem for what went wrong in the
// others. A path absent from `runs` gives an empty list without a problem, since it may simply not
// have been run.
std::vector<load_figures> report::usable(const std::string& row, path p, const load_runs& runs)
{
  std::vector<load_figures> ok;
  auto it = runs.find(p);
  if (it == runs.end())
    return ok;
  for (const auto& f : it->second) {
    if (f.load.failed) {
      problems_.push_back(row + ", " + path_name(p) + ": " + f.load.why);
      continue;
    }
    // Bad datagrams are reported, but the run is kept as long as something came back while
    // measuring; check_loss() then refuses to count it as matched.
    if (f.load.bad > 0)
      problems_.push_back(row + ", " + path_name(p) + ": " + std::to_string(f.load.bad) +
                          " datagrams came back altered or unexpected");
    if (f.load.measured == 0) {
      problems_.push_back(row + ", " + path_name(p) + ": nothing came back while measuring");
      continue;
    }
    ok.push_back(f);
  }
  return ok;
}

// Tests whether receive-buffer drops account for the datagrams a run lost. It is given the runs
// usable() kept, so failed or silent ones do not enter the totals that finish() passes to the
// targets.
void report::check_loss(const std::string& row, path p, const std::vector<load_figures>& runs)
{
  if (p == path::ws_direct)
    return;  // TCP: nothing to drop
  for (const auto& f : runs) {
    ++loss_runs_;
    lost_total_ += f.load.lost();
    rcvbuf_total_ += f.rcvbuf_drops;
    // 12 lost with 12 drops counted is a match; 12 lost with 10 drops leaves two unexplained and
    // becomes a note. The comparison is exact in both directions, so drops beyond the run's own
    // losses, which the machine-wide counter can include, also give a note.
    if (f.load.lost() == f.rcvbuf_drops && f.load.bad == 0)
      ++loss_matched_;
    else
      notes_.push_back(row + ", " + path_name(p) + ": lost " + std::to_string(f.load.lost()) +
                       ", RcvbufErrors +" + std::to_string(f.rcvbuf_drops) + ", SndbufErrors +" +
                       std::to_string(f.sndbuf_drops));
  }
}

void report::rtt_row(size_t size, size_t clients, bool pinned, const load_runs& runs)
{
  section("rtt", "Round trip, one datagram in flight per client (µs, p50 / p99)",
          "| datagram | clients | CPUs | direct UDP | direct WS | floor | relay | relay ÷ WS | relay ÷ floor p50 "
          "| relay CPU s per 100k | relay ÷ floor CPU | busiest (relay run) |",
          "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|");
  std::string row = "round trip " + std::to_string(size) + " B, " + std::to_string(clients) + " client" +
                    (clients > 1 ? "s" : "");
  std::map<path, std::vector<load_figures>> ok;
  std::map<path, double> p50, p99;
  for (path p : {path::udp_direct, path::ws_direct, path::floor, path::relay}) {
    // Assigning gives each of the four paths an entry, empty if it had no usable run, so the
    // lookups below find a list in every case.
    ok[p] = usable(row, p, runs);
    check_loss(row, p, ok[p]);
    p50[p] = median_rtt_us(ok[p], 0.50);
    p99[p] = median_rtt_us(ok[p], 0.99);
  }
  auto cell = [&](path p) { return us_text(p50[p]) + " / " + us_text(p99[p]); };
  // Ratios of medians, not medians of per-run ratios: a relay p50 of 120 µs against 100 µs direct
  // gives 1.20, and above 1 the relay is slower.
  double r50 = p50[path::relay] / p50[path::ws_direct];
  double r99 = p99[path::relay] / p99[path::ws_direct];
  double cpu = median_of(ok[path::relay], cpu_per_100k);
  std::printf("| %zu B | %zu | %s | %s | %s | %s | %s | %s× / %s× | %s | %s | %s | %s |\n", size, clients,
              pinned ? "1 (pinned)" : "all", cell(path::udp_direct).c_str(), cell(path::ws_direct).c_str(),
              cell(path::floor).c_str(), cell(path::relay).c_str(), fixed(r50, 2).c_str(), fixed(r99, 2).c_str(),
              ratio_text(p50[path::relay] / p50[path::floor]).c_str(), fixed(cpu, 2).c_str(),
              ratio_text(cpu / median_of(ok[path::floor], cpu_per_100k)).c_str(),
              busiest_text(median_shares(ok[path::relay])).c_str());
  std::fflush(stdout);
  // The picture receives the same filtered runs as the table and works out its own percentiles
  // from them.
  picture_.rtt_row(std::to_string(size) + " B, " + std::to_string(clients) + " client" + (clients > 1 ? "s" : ""), ok);
  // The comparison with direct WebSocket is held to a target for a single client only; the
  // comparison with the floor below is passed on for every row.
  if (clients == 1)
    targets_.round_trip(size, r50, r99);
  targets_.floor_round_trip(std::to_string(size) + " B, " + std::to_string(clients) + " client" + (clients > 1 ? "s" : ""),
                            p50[path::relay] / p50[path::floor], cpu / median_of(ok[path::floor], cpu_per_100k));
}

void report::rate_row(bool tls, size_t size, size_t clients, size_t in_flight, const load_runs& runs)
{
  section("rate", "Echo rate, 128 datagrams in flight in total (datagrams per second)",
          "| scheme | datagram | clients | direct UDP | direct WS | floor | relay | relay ÷ WS | relay ÷ floor "
          "| relay lost / RcvbufErrors | relay CPU s per 100k | relay ÷ floor CPU | busiest (relay run) |",
          "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|");
  std::string scheme = tls ? "wss" : "ws";
  std::string row = scheme + " rate " + std::to_string(size) + " B, " + std::to_string(clients) + " client" +
                    (clients > 1 ? "s" : "") + ", " + std::to_string(in_flight) + " in flight";
  std::map<path, std::vector<load_figures>> ok;
  std::map<path, double> rate;
  for (path p : {path::udp_direct, path::ws_direct, path::floor, path::relay}) {
    ok[p] = usable(row, p, runs);
    check_loss(row, p, ok[p]);
    rate[p] = median_of(ok[p], rate_of);
  }
  // Taken for the relay's usable runs alone; the other paths' losses show up through check_loss()
  // instead.
  auto [lost, drops] = losses(ok[path::relay]);
  double ratio = rate[path::relay] / rate[path::ws_direct];
  double cpu = median_of(ok[path::relay], cpu_per_100k);
  shares relay = median_shares(ok[path::relay]);
  // cap_mark() adds the † or ‡ explained in the footnotes that finish() prints, so a figure
  // limited by another process is not read as the path's own.
  std::string udp = tls ? "–" : count_text(rate[path::udp_direct]) + cap_mark(median_shares(ok[path::udp_direct]));
  std::string floor_cell = tls ? "–" : count_text(rate[path::floor]) + cap_mark(median_shares(ok[path::floor]));
  std::printf("| %s | %zu B | %zu | %s | %s%s | %s | %s%s | %s× | %s | %llu / %llu | %s | %s | %s |\n", scheme.c_str(),
              size, clients, udp.c_str(), count_text(rate[path::ws_direct]).c_str(),
              cap_mark(median_shares(ok[path::ws_direct])).c_str(), floor_cell.c_str(), count_text(rate[path::relay]).c_str(),
              cap_mark(relay).c_str(), fixed(ratio, 2).c_str(), ratio_text(rate[path::relay] / rate[path::floor]).c_str(),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(drops), fixed(cpu, 2).c_str(),
              ratio_text(cpu / median_of(ok[path::floor], cpu_per_100k)).c_str(), busiest_text(relay).c_str());
  std::fflush(stdout);
  // Held back because this row belongs to a second table, and printing it now would break into the
  // rate table; finish() prints the lines in the order the rows came.
  cpu_lines_.push_back("| " + scheme + " | " + std::to_string(size) + " B | " + std::to_string(clients) + " | " +
                       (tls ? std::string("–") : cpu_split_text(ok[path::udp_direct], "echo")) + " | " +
                       cpu_split_text(ok[path::ws_direct], "bridge") + " | " +
                       (tls ? std::string("–") : cpu_split_text(ok[path::floor], "bridge", "floor")) + " | " +
                       cpu_split_text(ok[path::relay], "bridge") + " |");
  // Unlike `row`, this leaves out the number in flight; it names the row in the picture and in the
  // targets.
  std::string what = scheme + ", " + std::to_string(size) + " B, " + std::to_string(clients) + " client" +
                     (clients > 1 ? "s" : "");
  picture_.rate_row(what, rate);
  targets_.rate(what, ratio, cpu);
  if (!tls)
    targets_.floor_rate(what, rate[path::relay] / rate[path::floor], cpu / median_of(ok[path::floor], cpu_per_100k));
}

void report::room_row(size_t clients, int per_second, const load_runs& runs)
{
  section("room", "A room of players: every client sends 100 bytes 30 times a second (µs, p50 / p99)",
          "| clients | datagrams/s each way | direct UDP | direct WS | floor | relay | relay ÷ WS p99 | relay ÷ floor p99 "
          "| relay CPU % of a core | relay ÷ floor CPU | relay lost / RcvbufErrors |",
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
  std::string row = "room of " + std::to_string(clients);
  std::map<path, std::vector<load_figures>> ok;
  std::map<path, double> p50, p99;
  for (path p : {path::udp_direct, path::ws_direct, path::floor, path::relay}) {
    ok[p] = usable(row, p, runs);
    check_loss(row, p, ok[p]);
    p50[p] = median_rtt_us(ok[p], 0.50);
    p99[p] = median_rtt_us(ok[p], 0.99);
  }
  auto [lost, drops] = losses(ok[path::relay]);
  auto cell = [&](path p) { return us_text(p50[p]) + " / " + us_text(p99[p]); };
  double r99 = p99[path::relay] / p99[path::ws_direct];
  // Here the CPU figure is a share of one core, not seconds per 100,000 datagrams as in the other
  // tables: the clients send at a fixed rate, so the load is the same on each path. A share of
  // 0.42 prints as 42%.
  double cpu = median_shares(ok[path::relay]).relay;
  std::printf("| %zu | %s | %s | %s | %s | %s | %s× | %s | %s%% | %s | %llu / %llu |\n", clients,
              count_text(static_cast<double>(clients) * per_second).c_str(), cell(path::udp_direct).c_str(),
              cell(path::ws_direct).c_str(), cell(path::floor).c_str(), cell(path::relay).c_str(), fixed(r99, 2).c_str(),
              ratio_text(p99[path::relay] / p99[path::floor]).c_str(), fixed(cpu * 100, 0).c_str(),
              ratio_text(cpu / median_shares(ok[path::floor]).relay).c_str(), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(drops));
  std::fflush(stdout);
  targets_.room(clients, r99, lost);
}

// Accepts a run only if it opened exactly the sessions asked for, because both the opening rate
// and the memory per session would be skewed by a partial one. A rejected run becomes a problem
// and the medians use the rest.
void report::session_row(bool tls, size_t sessions, bool largest, const open_runs& runs)
{
  section("sessions", "Sessions: each client address opens one with one datagram",
          "| scheme | sessions | relay opens/s | direct WS opens/s | relay VmRSS per idle session | busiest (relay run) |",
          "|---|---:|---:|---:|---:|---|");
  std::string scheme = tls ? "wss://" : "ws://";
  std::string row = scheme + " " + std::to_string(sessions) + " sessions";
  std::map<path, std::vector<open_figures>> ok;
  for (path p : {path::ws_direct, path::relay}) {
    auto it = runs.find(p);
    if (it == runs.end())
      continue;
    for (const auto& f : it->second) {
      if (f.open.opened != sessions || f.open.failed > 0) {
        problems_.push_back(row + ", " + path_name(p) + ": " + std::to_string(f.open.opened) + " of " +
                            std::to_string(sessions) + " opened");
        continue;
      }
      // The relay's own count has to agree with the clients' as well, and a negative memory
      // reading, which resident_kib() gives for a process that is gone, would spoil the growth
      // figure.
      if (p == path::relay && (f.logged != sessions || f.refused > 0 || f.rss_after < 0)) {
        problems_.push_back(row + ", relay: logged " + std::to_string(f.logged) + " opened and " +
                            std::to_string(f.refused) + " failed sessions");
        continue;
      }
      ok[p].push_back(f);
    }
  }
  auto opens = [](const open_figures& f) {
    // A run without a measurable duration yields no figure rather than a division by zero.
    return f.open.seconds > 0 ? static_cast<double>(f.open.opened) / f.open.seconds : no_figure;
  };
  // The median is taken over each run's own growth in KiB, so before and after always come from
  // the same process; 24,000 KiB over 1,000 sessions is 24.0 each.
  double growth = median_of(ok[path::relay], [](const open_figures& f) {
    return static_cast<double>(f.rss_after - f.rss_before);
  });
  double per_session = growth / static_cast<double>(sessions);
  // Stored under scheme and count, so that finish() can compare two sizes of the same scheme.
  rss_growth_[{tls, sessions}] = growth;
  shares relay = median_shares(ok[path::relay]);
  std::printf("| %s | %zu | %s%s | %s%s | %s KiB | %s |\n", scheme.c_str(), sessions,
              count_text(median_of(ok[path::relay], opens)).c_str(), cap_mark(relay).c_str(),
              count_text(median_of(ok[path::ws_direct], opens)).c_str(),
              cap_mark(median_shares(ok[path::ws_direct])).c_str(), fixed(per_session, 1).c_str(),
              busiest_text(relay).c_str());
  std::fflush(stdout);
  // The target is for the largest count; smaller ones carry more of the start-up cost.
  if (largest)
    targets_.idle_memory(tls, scheme, sessions, per_session);
}

// Must follow the last row. Conclusions that span rows are drawn first, since they add notes and
// targets, and then everything is printed, with the failures at the very end.
void report::finish(const std::string& load)
{
  for (bool tls : {false, true}) {
    // The marginal cost, free of what the first session sets up once.
    auto small = rss_growth_.find({tls, 1000});
    // Both counts are needed for the difference; if either was not run, the note is left out.
    // Growth of 24,000 KiB at 1,000 sessions and 100,000 KiB at 5,000 gives 76,000 / 4,000 = 19.0
    // KiB per added session.
    auto large = rss_growth_.find({tls, 5000});
    if (small != rss_growth_.end() && large != rss_growth_.end())
      notes_.push_back(std::string("relay VmRSS per added ") + (tls ? "wss://" : "ws://") +
                       " session between 1,000 and 5,000: " +
                       fixed((large->second - small->second) / 4000.0, 1) + " KiB");
  }
  // Skipped when no run was checked, as there would be nothing to base a verdict on.
  if (loss_runs_ > 0)
    targets_.loss_is_drops(loss_matched_, loss_runs_, lost_total_, rcvbuf_total_);

  if (!cpu_lines_.empty()) {
    std::printf("\n## CPU per datagram echoed, in the rate runs (µs of CPU time per datagram)\n\n"
                "| scheme | datagram | clients | direct UDP | direct WS | floor | relay |\n|---|---:|---:|---|---|---|---|\n");
    for (const auto& l : cpu_lines_)
      std::printf("%s\n", l.c_str());
  }
  // The percentages are computed from capped_share, so the footnotes follow if that threshold
  // changes.
  std::printf("\n† the bridge (or the UDP echo) used ≥ %.0f%% of a CPU: the figure is its limit, not the relay's.\n"
              "‡ the load generator used ≥ %.0f%% of a CPU: the figure is its limit.\n",
              capped_share * 100, capped_share * 100);
  targets_.print(quick_);
  if (!notes_.empty()) {
    std::printf("\nNotes:\n");
    for (const auto& n : notes_)
      std::printf("- %s\n", n.c_str());
  }
  std::printf("\nLoad average at the end: %s\n", load.c_str());
  if (!problems_.empty()) {
    std::printf("\nFAILED:\n");
    for (const auto& p : problems_)
      std::printf("- %s\n", p.c_str());
  }
  std::fflush(stdout);
}
