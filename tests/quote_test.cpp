#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct quote_case {
  std::string_view in;
  std::string_view want;
};

class quote_table : public testing::TestWithParam<quote_case> {};

TEST_P(quote_table, MatchesGo)
{
  EXPECT_EQ(quote(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Printable, quote_table, testing::Values(
  quote_case{"", R"("")"},
  quote_case{"127.0.0.1:8192 ~", R"("127.0.0.1:8192 ~")"},
  quote_case{R"(say "a\b")", R"("say \"a\\b\"")"},
  quote_case{"\u00b5s \u00ea \u4e16", "\"\u00b5s \u00ea \u4e16\""},
  quote_case{"\U0001f600", "\"\U0001f600\""},
  // U+FFFD spelled out in UTF-8 is a character like any other, not a decoding failure.
  quote_case{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}));

INSTANTIATE_TEST_SUITE_P(Escaped, quote_table, testing::Values(
  quote_case{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
  quote_case{std::string_view("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
  quote_case{"\u0080\u009f\u00a0\u00ad", R"("\u0080\u009f\u00a0\u00ad")"},
  quote_case{"a\u2028b\u2029c\ufeff", R"("a\u2028b\u2029c\ufeff")"},
  quote_case{"\u200b\u3000\ue000\uffff", R"("\u200b\u3000\ue000\uffff")"},
  quote_case{"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"}));

// Bytes that are not UTF-8 come out one \x escape per byte, and decoding resumes right after.
INSTANTIATE_TEST_SUITE_P(NotUtf8, quote_table, testing::Values(
  quote_case{"\xff" "a", R"("\xffa")"},
  quote_case{"\xc2", R"("\xc2")"},                                  // truncated
  quote_case{"\xe4\xb8" "a", R"("\xe4\xb8a")"},                     // truncated
  quote_case{"\xc0\x80\xc1\xbf", R"("\xc0\x80\xc1\xbf")"},          // overlong
  quote_case{"\xe0\x9f\xbf", R"("\xe0\x9f\xbf")"},                  // overlong
  quote_case{"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},          // overlong
  quote_case{"\xed\xa0\x80", R"("\xed\xa0\x80")"},                  // surrogate
  quote_case{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},          // past U+10FFFF
  quote_case{"\x80\xc2\xb5", "\"\\x80\u00b5\""}));                  // stray continuation

// Peer text set inside our own words: printable ASCII as it is, quotes and backslashes
// included, and everything else escaped as quote escapes it, printable letters beyond
// ASCII too, since the console shows what it is given.
struct ascii_case {
  std::string_view in;
  std::string_view want;
};

class escape_to_ascii_table : public testing::TestWithParam<ascii_case> {};

TEST_P(escape_to_ascii_table, PrintableAsciiStaysTheRestIsEscaped)
{
  EXPECT_EQ(escape_to_ascii(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Kept, escape_to_ascii_table, testing::Values(
  ascii_case{"", ""},
  ascii_case{R"( !"#$%&'()*+,-./09:;<=>?@AZ[\]^_`az{|}~)", R"( !"#$%&'()*+,-./09:;<=>?@AZ[\]^_`az{|}~)"}));

INSTANTIATE_TEST_SUITE_P(Escaped, escape_to_ascii_table, testing::Values(
  ascii_case{"a\tb\r\n\x1b[2J", R"(a\tb\r\n\x1b[2J)"},                      // terminal controls
  ascii_case{std::string_view("\x00\x7f", 2), R"(\x00\x7f)"},
  ascii_case{"x\u0085y\u009b", R"(x\u0085y\u009b)"},                       // C1 controls in UTF-8
  ascii_case{"abc\u202edef\u2066", R"(abc\u202edef\u2066)"},              // bidi override, isolate
  ascii_case{"\u00e9\u4e16\U0001f600", R"(\u00e9\u4e16\U0001f600)"},       // printable beyond ASCII
  ascii_case{"\xff\xc2" "a\xed\xa0\x80", R"(\xff\xc2a\xed\xa0\x80)"}));  // not UTF-8, byte by byte

} // namespace
