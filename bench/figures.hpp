#pragma once

#include "scenarios.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

// What a row's runs come to: medians over the runs, round-trip percentiles, rates, and each
// process's share of a CPU. NaN stands for a figure that is not there (no run worked, or
// the process had no role in them); it goes through every ratio as such, and the report
// writes it "–".

inline constexpr double no_figure = std::numeric_limits<double>::quiet_NaN();

// The median of the figures that are there.
double median(std::vector<double> v);

// The median over runs of `f(run)`.
template <class T, class F>
double median_of(const std::vector<T>& runs, F f)
{
  std::vector<double> v;
  for (const auto& r : runs)
    v.push_back(f(r));
  return median(v);
}

// Round trips in ns: their `q` quantile in µs.
double percentile_us(std::vector<uint32_t> v, double q);
// The median over runs of one round-trip percentile, in µs.
double median_rtt_us(const std::vector<load_figures>& runs, double q);

// Each process's CPU time over the window, as a share of one CPU.
struct shares {
  double relay = no_figure, bridge = no_figure, load = no_figure;
};

shares median_shares(const std::vector<load_figures>& runs);
shares median_shares(const std::vector<open_figures>& runs);

// Datagrams back per second of the measuring window.
double rate_of(const load_figures& f);
// Microseconds of CPU a process spent per datagram echoed.
double us_per_datagram(double cpu, const load_figures& f);
// The relay's (or the floor's) CPU seconds per 100,000 datagrams echoed.
double cpu_per_100k(const load_figures& f);
// Datagrams the runs lost, and the kernel's receive-buffer drops meanwhile.
std::pair<uint64_t, uint64_t> losses(const std::vector<load_figures>& runs);
