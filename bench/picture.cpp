/*
 * Collects round-trip and rate rows as small per-path maps and renders them as one SVG string. The
 * row methods reduce runs to figures and drop paths without one; svg() then walks the stored rows
 * in the order they were added. It draws by moving a vertical cursor down the page, appending
 * shapes to a body string and wrapping that in the document element last. Helpers above format
 * numbers, escape text and choose axis ends, so that all coordinates go through the same
 * one-decimal formatting.
 */
#include "picture.hpp"

#include "figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Sets the order of bars within a group and of the legend entries, so the two agree; the order of
// the maps' keys plays no part.
constexpr path drawn[] = {path::udp_direct, path::ws_direct, path::floor, path::relay};

const char* colour(path p)
{
  switch (p) {
  case path::udp_direct: return "#8c8c8c";
  case path::ws_direct: return "#3b75af";
  case path::floor: return "#ef8636";
  case path::relay: return "#2e8b57";
  }
  return "#000000";
}

// Layout, in SVG units (pixels), with room on the right for the figures beside the bars.
constexpr double width = 1010, left = 190, right = 150, bar = 14, gap = 4, group_gap = 22, heading = 34;
// 1010 - 190 - 150 leaves 670 units for the bars, so an axis runs from x = 190 to x = 860.
constexpr double plot = width - left - right;

std::string num(double v)
{
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Covers what would break element text. Quotes pass through unchanged, so the result is not fit
// for use inside an attribute value.
std::string escaped(const std::string& s)
{
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// `s` is escaped, but `extra` goes into the tag as it is and must already be well-formed
// attributes.
std::string text(double x, double y, const std::string& s, const char* extra = "")
{
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" " + extra + ">" + escaped(s) + "</text>\n";
}

// A width below 0.5 is raised to 0.5, so a box whose quartiles coincide, or a bar for a rate near
// zero, still leaves a visible mark.
std::string rect(double x, double y, double w, double h, const char* fill)
{
  return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(w, 0.5)) + "\" height=\"" +
         num(h) + "\" fill=\"" + fill + "\"/>\n";
}

std::string line(double x1, double y1, double x2, double y2, const char* stroke, double w = 1)
{
  return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
         "\" stroke=\"" + stroke + "\" stroke-width=\"" + num(w) + "\"/>\n";
}

// A round number at or above `v`, for an axis's end: 1, 2 or 5 times a power of ten.
double axis_end(double v)
{
  // Written as a negation so that NaN lands here along with zero and negatives; log10 never sees
  // them, and callers never divide by a zero axis end.
  if (!(v > 0))
    return 1;
  // For v = 340 this gives 100, and the loop tries 100, 200 and 500 and returns 500; for v = 700
  // it goes on to 1000.
  double ten = std::pow(10, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * ten >= v)
      return m * ten;
  return 10 * ten;
}

std::string legend(double y)
{
  std::string out;
  double x = left;
  for (path p : drawn) {
    out += rect(x, y - 10, 12, 12, colour(p));
    out += text(x + 16, y, path_name(p));
    x += 120;
  }
  return out;
}

}  // namespace

void picture::rtt_row(const std::string& label, const std::map<path, std::vector<load_figures>>& runs)
{
  std::map<path, spread> row;
  for (const auto& [p, r] : runs) {
    spread s{median_rtt_us(r, 0.10), median_rtt_us(r, 0.25), median_rtt_us(r, 0.50), median_rtt_us(r, 0.75),
             median_rtt_us(r, 0.99)};
    // A NaN median marks a path with nothing to draw. The row itself is stored even if no path is
    // left, and then shows as a label over an empty axis.
    if (!std::isnan(s.p50))
      row[p] = s;
  }
  rtts_.emplace_back(label, std::move(row));
}

void picture::rate_row(const std::string& label, const std::map<path, double>& rates)
{
  std::map<path, double> row;
  for (const auto& [p, r] : rates)
    if (!std::isnan(r))
      row[p] = r;
  rates_.emplace_back(label, std::move(row));
}

std::string picture::svg(const std::string& title) const
{
  std::string body;
  double y = 30;
  body += text(20, y, title, "font-size=\"18\" font-weight=\"bold\"");
  y += 28;
  body += legend(y);
  y += 20;

  // Each round-trip row on an axis of its own: one client's microseconds and fifty
  // clients' milliseconds would not share one.
  if (!rtts_.empty()) {
    y += heading;
    body += text(20, y, "Round trip, one datagram in flight per client (µs): p10 to p99, box p25 to p75, | median",
                 "font-size=\"15\" font-weight=\"bold\"");
    for (const auto& [label, row] : rtts_) {
      double most = 0;
      for (const auto& [p, s] : row)
        most = std::max(most, s.p99);
      double end = axis_end(most);
      // Maps microseconds to x: with an end of 500, 250 µs falls at 190 + 335 = 525.
      auto at = [&](double us) { return left + plot * std::min(us, end) / end; };
      y += group_gap;
      double top = y;
      for (path p : drawn) {
        auto it = row.find(p);
        if (it == row.end())
          continue;
        const spread& s = it->second;
        double mid = y + bar / 2;
        // SVG paints later shapes over earlier ones, so the whisker goes first, the box covers its
        // middle and the median mark stays on top.
        body += line(at(s.p10), mid, at(s.p99), mid, colour(p));
        body += rect(at(s.p25), y + 2, at(s.p75) - at(s.p25), bar - 4, colour(p));
        body += line(at(s.p50), y - 1, at(s.p50), y + bar + 1, "#000000", 2);
        body += text(at(s.p99) + 4, mid + 4, num(s.p50) + " / " + num(s.p99), "font-size=\"10\"");
        y += bar + gap;
      }
      // The label is centred on the bars actually drawn: absent paths take no height, so this has
      // to wait until `y` has passed the last one.
      body += text(20, (top + y) / 2 + 4, label, "font-size=\"12\"");
      body += line(left, y, left + plot, y, "#bbbbbb");
      body += text(left, y + 12, "0", "font-size=\"10\"");
      body += text(left + plot - 30, y + 12, num(end) + " µs", "font-size=\"10\"");
      y += 12;
    }
  }

  // The rates share one axis: they are all datagrams per second.
  if (!rates_.empty()) {
    y += heading;
    body += text(20, y, "Echo rate, 128 datagrams in flight (thousand datagrams per second)",
                 "font-size=\"15\" font-weight=\"bold\"");
    double most = 0;
    for (const auto& [label, row] : rates_)
      for (const auto& [p, r] : row)
        most = std::max(most, r);
    // Scaled to thousands before rounding, as the bars are: a top rate of 340,000 gives an axis
    // ending at 500 k/s.
    double end = axis_end(most / 1000);
    for (const auto& [label, row] : rates_) {
      y += group_gap;
      double top = y;
      for (path p : drawn) {
        auto it = row.find(p);
        if (it == row.end())
          continue;
        double k = it->second / 1000;
        body += rect(left, y, plot * std::min(k, end) / end, bar, colour(p));
        body += text(left + plot * std::min(k, end) / end + 4, y + bar - 3, num(k), "font-size=\"10\"");
        y += bar + gap;
      }
      body += text(20, (top + y) / 2 + 4, label, "font-size=\"12\"");
    }
    body += line(left, y + 2, left + plot, y + 2, "#bbbbbb");
    body += text(left, y + 14, "0", "font-size=\"10\"");
    body += text(left + plot - 30, y + 14, num(end) + " k/s", "font-size=\"10\"");
    y += 14;
  }

  // The cursor's final position plus this margin becomes the picture's height, which is why the
  // opening tag is written after the body. The white background precedes the body so that it lies
  // beneath it.
  y += 20;
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(y) +
         "\" font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n" + body + "</svg>\n";
}
