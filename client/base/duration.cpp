#include "base/duration.hpp"

#include <algorithm>
#include <cstdint>

namespace {

// The magnitude of the most negative duration; positive ones stop one short of it.
constexpr std::uint64_t max_magnitude = std::uint64_t{1} << 63;

struct unit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr unit units[] = {
  {"ns", 1},
  {"us", 1'000},
  {"\u00b5s", 1'000}, // micro sign, what format_duration writes
  {"\u03bcs", 1'000}, // Greek mu, which looks the same and is what people often type
  {"ms", 1'000'000},
  {"s", 1'000'000'000},
  {"m", 60'000'000'000},
  {"h", 3'600'000'000'000},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]*; nullopt once past 2^63, which no unit could bring back into range.
std::optional<std::uint64_t> leading_int(std::string_view& s)
{
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (x > max_magnitude / 10)
      return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > max_magnitude)
      return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

struct fraction {
  std::uint64_t digits = 0;
  double scale = 1; // the fraction is digits / scale
};

// Consumes [0-9]*. Digits past 63 bits are skipped rather than refused: even in hours they
// weigh less than a nanosecond.
fraction leading_fraction(std::string_view& s)
{
  fraction f;
  bool full = false;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (full)
      continue;
    // Checked before multiplying: the product could wrap around to a small number.
    if (f.digits > (max_magnitude - 1) / 10) {
      full = true;
      continue;
    }
    std::uint64_t next = f.digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > max_magnitude) {
      full = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

// v / 10^prec in decimal, without trailing zeros in the fraction nor a point before none.
std::string decimal(std::uint64_t v, int prec)
{
  std::uint64_t divisor = 1;
  for (int i = 0; i < prec; ++i)
    divisor *= 10;
  std::string out = std::to_string(v / divisor);
  if (std::uint64_t frac = v % divisor; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

} // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s)
{
  using std::chrono::nanoseconds;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0")
    return nanoseconds{0};
  if (s.empty())
    return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0]))
      return std::nullopt;
    std::size_t before = s.size();
    std::optional<std::uint64_t> whole = leading_int(s);
    if (!whole)
      return std::nullopt;
    bool has_whole = s.size() != before;
    fraction frac;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      frac = leading_fraction(s);
      has_frac = s.size() != before;
    }
    if (!has_whole && !has_frac) // ".s"
      return std::nullopt;

    auto name_end = std::find_if(s.begin(), s.end(), [](char c) { return c == '.' || is_digit(c); });
    std::string_view name = s.substr(0, static_cast<std::size_t>(name_end - s.begin()));
    s.remove_prefix(name.size());
    auto u = std::find_if(std::begin(units), std::end(units), [name](const unit& u) { return u.name == name; });
    if (u == std::end(units))
      return std::nullopt;

    if (*whole > max_magnitude / u->ns)
      return std::nullopt;
    std::uint64_t part = *whole * u->ns;
    if (frac.digits > 0) {
      // Even a fraction of an hour is at most 3.6e12 ns, well inside a double's exact range,
      // and truncating this very product gives the nanosecond Go gives for the same text.
      part += static_cast<std::uint64_t>(static_cast<double>(frac.digits) *
                                         (static_cast<double>(u->ns) / frac.scale));
      if (part > max_magnitude)
        return std::nullopt;
    }
    total += part;
    if (total > max_magnitude)
      return std::nullopt;
  }
  if (neg)
    return nanoseconds{static_cast<nanoseconds::rep>(-total)};
  if (total == max_magnitude)
    return std::nullopt;
  return nanoseconds{static_cast<nanoseconds::rep>(total)};
}

std::string format_duration(std::chrono::nanoseconds d)
{
  // Unsigned so that the most negative duration has a magnitude too.
  auto u = static_cast<std::uint64_t>(d.count());
  std::string out;
  if (d.count() < 0) {
    u = -u;
    out = "-";
  }
  if (u == 0)
    return "0s";
  if (u < 1'000)
    return out + std::to_string(u) + "ns";
  if (u < 1'000'000)
    return out + decimal(u, 3) + "\u00b5s";
  if (u < 1'000'000'000)
    return out + decimal(u, 6) + "ms";

  // Hours are the largest unit: days vary in length.
  constexpr std::uint64_t minute = 60'000'000'000;
  std::uint64_t minutes = u / minute;
  if (minutes >= 60)
    out += std::to_string(minutes / 60) + "h";
  if (minutes > 0)
    out += std::to_string(minutes % 60) + "m";
  return out + decimal(u % minute, 9) + "s";
}
