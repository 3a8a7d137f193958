/*
 * Checks parse_duration and format_duration against tables of fixed cases, then against each
 * other. The suites feed three parameterised fixtures: text that must parse to a given value, text
 * that must be refused with nullopt, and values with their exact output. The last test sends
 * formatted values back through the parser, so the two must agree up to both ends of the 64-bit
 * range.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds max_ns{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds min_ns{std::numeric_limits<std::int64_t>::min()};

struct parse_case {
  std::string_view in;
  nanoseconds want;
};

class parse_ok : public testing::TestWithParam<parse_case> {};

TEST_P(parse_ok, Parses)
{
  EXPECT_EQ(parse_duration(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Simple, parse_ok, testing::Values(
  parse_case{"0", 0ns}, parse_case{"+0", 0ns}, parse_case{"-0", 0ns},
  parse_case{"5s", 5s}, parse_case{"+5s", 5s}, parse_case{"-5s", -5s}, parse_case{"0s", 0ns},
  parse_case{"10ns", 10ns}, parse_case{"11us", 11us}, parse_case{"12\u00b5s", 12us},
  parse_case{"12\u03bcs", 12us}, parse_case{"13ms", 13ms}, parse_case{"15m", 15min},
  parse_case{"16h", 16h}, parse_case{"007s", 7s}));

// Digits may be missing on one side of the point, not on both. The 0.3333333333333333333h row
// needs rounding: its exact product with 3.6e12 ns falls about 1.2e-7 ns short of 20 minutes, and
// truncation would give 1199999999999 ns.
INSTANTIATE_TEST_SUITE_P(Fractions, parse_ok, testing::Values(
  parse_case{"5.6s", 5600ms}, parse_case{"5.s", 5s}, parse_case{".5s", 500ms},
  parse_case{"1.0040s", 1004ms}, parse_case{"1.5h", 90min}, parse_case{"1.5us", 1500ns},
  parse_case{"0.3333333333333333333h", 20min},
  // More digits than fit in 64 bits: the surplus is dropped, not refused.
  parse_case{"0.100000000000000000000h", 6min},
  parse_case{"0.830103483285477580700h", 49min + 48s + 372539827ns}));

// Units come in any order and may repeat; the leading sign covers the whole sum, so -2m3.4s is
// -123.4 s.
INSTANTIATE_TEST_SUITE_P(Composite, parse_ok, testing::Values(
  parse_case{"3h30m", 3h + 30min}, parse_case{"10.5s4m", 4min + 10500ms},
  parse_case{"-2m3.4s", -(2min + 3400ms)}, parse_case{"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
  parse_case{"1m1m", 2min}));

// 2^53 + 1 is the first whole number a double cannot hold, so that row fails if whole digits pass
// through floating point. The minimum's magnitude, 2^63, is valid only with the minus sign.
INSTANTIATE_TEST_SUITE_P(Limits, parse_ok, testing::Values(
  parse_case{"9007199254740993ns", nanoseconds{(std::int64_t{1} << 53) + 1}},
  parse_case{"9223372036854775807ns", max_ns}, parse_case{"9223372036854775.807us", max_ns},
  parse_case{"9223372036s854ms775us807ns", max_ns}, parse_case{"-9223372036854775808ns", min_ns},
  parse_case{"-9223372036854775.808us", min_ns}, parse_case{"-2562047h47m16.854775808s", min_ns}));

class parse_bad : public testing::TestWithParam<std::string_view> {};

TEST_P(parse_bad, Refuses)
{
  EXPECT_EQ(parse_duration(GetParam()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Syntax, parse_bad, testing::Values(
  "", "+", "-", "90", "00", "s", ".", "-.", ".s", "+.s", "1.", "1d", "1 s", " 1s", "1s ", "1S",
  "1sec", "1hm", "5s-2s", "--5s", "\xb5s", "1\xc2s", "\xef\xbf\xbd"));

// 2^64 would wrap to 0 in unchecked unsigned arithmetic. In 9223372036854ms775us808ns the parts
// fit singly; only their sum is one too large.
INSTANTIATE_TEST_SUITE_P(Overflow, parse_bad, testing::Values(
  "9223372036854775808ns", "-9223372036854775809ns", "9223372036854775.808us",
  "9223372036854ms775us808ns", "2562048h", "18446744073709551616ns", "99999999999999999999ns"));

struct format_case {
  nanoseconds in;
  std::string_view want;
};

class format_table : public testing::TestWithParam<format_case> {};

TEST_P(format_table, MatchesGo)
{
  EXPECT_EQ(format_duration(GetParam().in), GetParam().want);
}

// Below one second a single unit carries the fraction; from one second up, units below the largest
// stay even at zero, as in 2h0m0s.
INSTANTIATE_TEST_SUITE_P(All, format_table, testing::Values(
  format_case{0ns, "0s"}, format_case{1ns, "1ns"}, format_case{999ns, "999ns"},
  format_case{1us, "1\u00b5s"}, format_case{1100ns, "1.1\u00b5s"}, format_case{1500us, "1.5ms"},
  format_case{1000001ns, "1.000001ms"}, format_case{999999999ns, "999.999999ms"},
  format_case{-1500us, "-1.5ms"}, format_case{1s, "1s"}, format_case{3300ms, "3.3s"},
  format_case{90s, "1m30s"}, format_case{-90s, "-1m30s"}, format_case{60s, "1m0s"},
  format_case{2h, "2h0m0s"}, format_case{5h + 6min + 7001ms, "5h6m7.001s"},
  format_case{8min + 1ns, "8m0.000000001s"}, format_case{max_ns, "2562047h47m16.854775807s"},
  format_case{min_ns, "-2562047h47m16.854775808s"}));

TEST(duration, FormatReadsBack)
{
  const nanoseconds values[] = {
    0ns, 1ns, -1ns, 999ns, 1us, 1001ns, 999999ns, 1ms + 1ns, 999999999ns, 1s, 1s + 1ns, 90s,
    -90s, 1h, 1h + 1ns, -(1h + 1ns), 2562047h, max_ns, max_ns - 1ns, min_ns, min_ns + 1ns,
  };
  for (nanoseconds d : values)
    EXPECT_EQ(parse_duration(format_duration(d)), d) << format_duration(d);
}

} // namespace
