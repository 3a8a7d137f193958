/*
 * Turns figures into the report's short strings. The number formatters pass a missing figure on as
 * a dash, while the texts that join several processes leave the missing ones out and become a dash
 * only when none is left.
 */
#include "figure_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

std::string fixed(double x, int digits)
{
  if (std::isnan(x))
    return "–";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

std::string count_text(double x)
{
  if (std::isnan(x))
    return "–";
  // The decimals shrink as the number grows: 1,234,567 gives "1.23 M", 12,345 gives "12.3 k" and
  // 123,456 gives "123 k".
  if (x >= 1e6)
    return fixed(x / 1e6, x >= 1e7 ? 1 : 2) + " M";
  if (x >= 1e3)
    return fixed(x / 1e3, x >= 1e5 ? 0 : x >= 1e4 ? 1 : 2) + " k";
  return fixed(x, 0);
}

std::string us_text(double x)
{
  return fixed(x, x < 100 ? 1 : 0);
}

std::string ratio_text(double x)
{
  return std::isnan(x) ? "–" : fixed(x, 2) + "×";
}

std::string busiest_text(const shares& s, const char* bridge_name)
{
  std::vector<std::pair<double, std::string>> v;
  if (!std::isnan(s.relay))
    v.emplace_back(s.relay, "relay");
  if (!std::isnan(s.bridge))
    v.emplace_back(s.bridge, bridge_name);
  if (!std::isnan(s.load))
    v.emplace_back(s.load, "load");
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (const auto& [x, name] : v)
    out += (out.empty() ? "" : " · ") + name + " " + fixed(x * 100, 0) + "%";
  return out.empty() ? "–" : out;
}

std::string cap_mark(const shares& s)
{
  // A missing relay counts as 0, so a path without one can still be marked. The bridge is tested
  // before the load: with relay 0.80, bridge 0.90 and load 0.95 the mark is the bridge's.
  double relay = std::isnan(s.relay) ? 0 : s.relay;
  if (!std::isnan(s.bridge) && s.bridge >= capped_share && s.bridge >= relay)
    return " †";
  if (!std::isnan(s.load) && s.load >= capped_share && s.load >= relay)
    return " ‡";
  return "";
}

std::string cpu_split_text(const std::vector<load_figures>& runs, const char* bridge_name, const char* relay_name)
{
  std::string out;
  // Each process gets its own median over the runs, so the parts shown together need not come from
  // the same run.
  auto add = [&](const char* name, double x) {
    if (!std::isnan(x))
      out += (out.empty() ? "" : " · ") + std::string(name) + " " + fixed(x, 1);
  };
  add(relay_name, median_of(runs, [](const load_figures& f) { return us_per_datagram(f.cpu.relay, f); }));
  add(bridge_name, median_of(runs, [](const load_figures& f) { return us_per_datagram(f.cpu.bridge, f); }));
  add("load", median_of(runs, [](const load_figures& f) { return us_per_datagram(f.cpu.load, f); }));
  return out.empty() ? "–" : out;
}
