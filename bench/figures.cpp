/*
 * Reduces the runs of a row to single figures, mostly by working out one figure per run and then
 * taking the median over the runs. A run that lacks the figure yields NaN, which the median drops,
 * so it does not pull the result.
 */
#include "figures.hpp"

#include <algorithm>
#include <cmath>

namespace {

double share(double cpu, double seconds)
{
  return cpu < 0 || seconds <= 0 ? no_figure : cpu / seconds;
}

}  // namespace

double median(std::vector<double> v)
{
  // NaN must go before the sort, whose ordering it would break.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty())
    return no_figure;
  std::sort(v.begin(), v.end());
  // Of 1, 3, 9 this takes 3; of 1, 3, 9, 11 it takes the mean of 3 and 9, which is 6.
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double percentile_us(std::vector<uint32_t> v, double q)
{
  if (v.empty())
    return no_figure;
  // With 5 values, q = 0.5 picks index 2; q = 1 would give 5 and is held to 4.
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

double median_rtt_us(const std::vector<load_figures>& runs, double q)
{
  return median_of(runs, [q](const load_figures& f) { return percentile_us(f.load.rtt_ns, q); });
}

shares median_shares(const std::vector<load_figures>& runs)
{
  return {median_of(runs, [](const load_figures& f) { return share(f.cpu.relay, f.load.seconds); }),
          median_of(runs, [](const load_figures& f) { return share(f.cpu.bridge, f.load.seconds); }),
          median_of(runs, [](const load_figures& f) { return share(f.cpu.load, f.load.seconds); })};
}

shares median_shares(const std::vector<open_figures>& runs)
{
  return {median_of(runs, [](const open_figures& f) { return share(f.cpu.relay, f.open.seconds); }),
          median_of(runs, [](const open_figures& f) { return share(f.cpu.bridge, f.open.seconds); }),
          median_of(runs, [](const open_figures& f) { return share(f.cpu.load, f.open.seconds); })};
}

double rate_of(const load_figures& f)
{
  return f.load.seconds > 0 ? static_cast<double>(f.load.measured) / f.load.seconds : no_figure;
}

double us_per_datagram(double cpu, const load_figures& f)
{
  return cpu < 0 || f.load.measured == 0 ? no_figure : cpu / static_cast<double>(f.load.measured) * 1e6;
}

double cpu_per_100k(const load_figures& f)
{
  return f.cpu.relay < 0 || f.load.measured == 0 ? no_figure
                                                  : f.cpu.relay / static_cast<double>(f.load.measured) * 1e5;
}

std::pair<uint64_t, uint64_t> losses(const std::vector<load_figures>& runs)
{
  // Summed rather than medianed, so that a loss in a single run still shows.
  uint64_t lost = 0, drops = 0;
  for (const auto& f : runs) {
    lost += f.load.lost();
    drops += f.rcvbuf_drops;
  }
  return {lost, drops};
}
