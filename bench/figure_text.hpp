#pragma once

#include "figures.hpp"

#include <string>
#include <vector>

// How the report writes its figures. A figure that is not there is written "–".

// A process using this share of a CPU or more sets the pace: a figure it caps is marked.
inline constexpr double capped_share = 0.85;

std::string fixed(double x, int digits);
// 3 significant figures, with k or M.
std::string count_text(double x);
// Microseconds: one decimal below 100.
std::string us_text(double x);
// "1.42×".
std::string ratio_text(double x);

// "relay 71% · bridge 45% · load 9%", busiest first.
std::string busiest_text(const shares& s, const char* bridge_name = "bridge");
// " †" when the bridge (or UDP echo) set the pace, " ‡" when the load generator did.
std::string cap_mark(const shares& s);
// "relay 31.0 · bridge 9.8 · load 4.1" (µs of CPU per datagram), in that order, for one
// path's runs; the floor's runs name the floor where the relay would be.
std::string cpu_split_text(const std::vector<load_figures>& runs, const char* bridge_name,
                           const char* relay_name = "relay");
