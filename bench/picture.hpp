#pragma once

#include "scenarios.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

// The report's headline figures as a picture (SVG), for a reader who would rather look
// than read tables: each round-trip row's distribution (whiskers from p10 to p99, a box
// from p25 to p75, the median marked) and each echo rate, every path beside the others.
class picture {
public:
  // The round trips of the runs that worked, by path.
  void rtt_row(const std::string& label, const std::map<path, std::vector<load_figures>>& runs);
  // Median echo rates, datagrams per second, by path; a path without a figure is left out.
  void rate_row(const std::string& label, const std::map<path, double>& rates);

  bool empty() const { return rtts_.empty() && rates_.empty(); }
  // The whole document, `title` above it.
  std::string svg(const std::string& title) const;

private:
  struct spread {
    double p10, p25, p50, p75, p99;  // µs, medians over the runs
  };

  std::vector<std::pair<std::string, std::map<path, spread>>> rtts_;
  std::vector<std::pair<std::string, std::map<path, double>>> rates_;
};
