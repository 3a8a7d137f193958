#include "base/quote.hpp"
#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace urls = boost::urls;

namespace {

// A URL the dial takes: what it asks for, the Host it names and how error texts show it.
struct taken_case {
  std::string name;
  std::string url;
  std::string target;
  std::string host;
  std::string shown;
};

// Unlike the other tables, whose rows show by their name (support/helpers.hpp), a URL row
// shows as its URL, quoted: that is what a failure is about, and ctest's names carry it.
void PrintTo(const taken_case& c, std::ostream* os)
{
  *os << quote(c.url);
}

class taken : public testing::TestWithParam<taken_case> {};

TEST_P(taken, TargetHostAndShownForm)
{
  const taken_case& c = GetParam();
  auto [u, err] = ws::parse_bridge_url(c.url);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ws::request_target(u), c.target);
  EXPECT_EQ(u.encoded_host_and_port(), c.host);
  EXPECT_EQ(ws::shown_url(u), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
  Plain, taken,
  testing::Values(
    taken_case{"path", "ws://example.com/brisalto", "/brisalto", "example.com", "http://example.com/brisalto"},
    taken_case{"no_path_capitals_port", "WSS://Example.com:8443", "/", "Example.com:8443", "https://Example.com:8443"},
    taken_case{"http_as_it_stands", "http://h/x", "/x", "h", "http://h/x"},
    taken_case{"ipv6", "ws://[::1]:9/x", "/x", "[::1]:9", "http://[::1]:9/x"},
    taken_case{"password_never_shown", "ws://user:secret@h/p", "/p", "h", "http://user:***@h/p"},
    taken_case{"escaped_percent_in_host", "ws://a%25b/", "/", "a%25b", "http://a%25b/"}),
  [](const auto& info) { return info.param.name; });

// What people type that RFC 3986 refuses and net/url takes. The path goes as net/url's
// EscapedPath: as written while it is a valid escaped path, else decoded and escaped afresh.
// The query goes as written, but a space (which would end the request line) and bytes
// beyond ASCII. The fragment never goes.
INSTANTIATE_TEST_SUITE_P(
  Typed, taken,
  testing::Values(
    taken_case{"space_in_path", "ws://h/a b", "/a%20b", "h", "http://h/a%20b"},
    taken_case{"control_character_in_fragment", "ws://h/f#a\x01", "/f", "h", "http://h/f#a%01"},
    taken_case{"unsafe_in_path", "ws://h/a|b\"c<d>e\\f^g`h{i}j", "/a%7Cb%22c%3Cd%3Ee%5Cf%5Eg%60h%7Bi%7Dj", "h",
               "http://h/a%7Cb%22c%3Cd%3Ee%5Cf%5Eg%60h%7Bi%7Dj"},
    taken_case{"path_escaped_afresh", "ws://h/a b/%41!", "/a%20b/A%21", "h", "http://h/a%20b/A%21"},
    taken_case{"valid_path_as_written", "ws://h/a%2fb;c=d!'()*@:", "/a%2fb;c=d!'()*@:", "h",
               "http://h/a%2fb;c=d!'()*@:"},
    taken_case{"brackets_in_path", "ws://h/a[1]", "/a%5B1%5D", "h", "http://h/a%5B1%5D"},
    taken_case{"query_as_written", "ws://h/p?q=a|b&r={x}&s=%zz&t=%41&u=\"<>\\^`", "/p?q=a|b&r={x}&s=%zz&t=%41&u=\"<>\\^`",
               "h", "http://h/p?q=a|b&r={x}&s=%zz&t=%41&u=\"<>\\^`"},
    taken_case{"space_in_query", "ws://h/p?a b", "/p?a%20b", "h", "http://h/p?a%20b"},
    taken_case{"empty_query", "ws://h/p?", "/p?", "h", "http://h/p?"},
    taken_case{"beyond_ascii", "ws://h/\u00e9?\u00e9", "/%C3%A9?%C3%A9", "h", "http://h/%C3%A9?%C3%A9"},
    taken_case{"fragment_not_sent", "ws://h/p?q#frag ment|x#y", "/p?q", "h", "http://h/p?q#frag%20ment%7Cx%23y"},
    taken_case{"password_with_odd_query", "ws://user:secret@h/p?a b", "/p?a%20b", "h", "http://user:***@h/p?a%20b"}),
  [](const auto& info) { return info.param.name; });

// An internationalised name goes in its ASCII form, typed or escaped, whatever its case.
// A name already in xn-- form goes as written: the way to name a host whose Unicode form
// the builds would map differently.
INSTANTIATE_TEST_SUITE_P(
  Idna, taken,
  testing::Values(
    taken_case{"unicode_name", "ws://b\u00fccher.example/", "/", "xn--bcher-kva.example", "http://xn--bcher-kva.example/"},
    taken_case{"escaped_unicode_name", "ws://b%C3%BCcher.example:81/", "/", "xn--bcher-kva.example:81",
               "http://xn--bcher-kva.example:81/"},
    taken_case{"capitals_folded", "wss://\u00c9XAMPLE.com", "/", "xn--xample-9ua.com", "https://xn--xample-9ua.com"},
    taken_case{"trailing_dot", "ws://b\u00fccher.example./", "/", "xn--bcher-kva.example.", "http://xn--bcher-kva.example./"},
    taken_case{"deviation_in_xn_form", "wss://xn--strae-oqa.de/", "/", "xn--strae-oqa.de", "https://xn--strae-oqa.de/"}),
  [](const auto& info) { return info.param.name; });

// Every printable ASCII byte but '#' is taken in a query and sent as written, a space as %20.
TEST(taken_query, EveryPrintableAsciiByte)
{
  for (char c = ' '; c <= '~'; ++c) {
    if (c == '#')
      continue;
    std::string query = std::string("a") + c + "b";
    auto [u, err] = ws::parse_bridge_url("ws://h/?" + query);
    ASSERT_FALSE(err) << c << ": " << err.text();
    EXPECT_EQ(ws::request_target(u), "/?" + (c == ' ' ? std::string("a%20b") : query)) << c;
  }
}

struct refused_case {
  std::string name;
  std::string url;
  std::string text;  // the whole failure text, or its start when it ends in "..."
};

void PrintTo(const refused_case& c, std::ostream* os)
{
  *os << quote(c.url);
}

class refused : public testing::TestWithParam<refused_case> {};

TEST_P(refused, ExactText)
{
  const refused_case& c = GetParam();
  auto [u, err] = ws::parse_bridge_url(c.url);
  ASSERT_TRUE(err) << "taken as " << u.buffer();
  if (c.text.ends_with("..."))
    EXPECT_TRUE(err.text().starts_with(c.text.substr(0, c.text.size() - 3))) << err.text();
  else
    EXPECT_EQ(err.text(), c.text);
}

// An escaped ASCII byte in a host would cut the name short or move its end: "%00" ends a C
// string, and Boost.URL reads "127.0.0.1%00:PORT" as an address with no port, so the dial
// would go to port 80.
INSTANTIATE_TEST_SUITE_P(
  Host, refused,
  testing::Values(
    refused_case{"nul_in_name", "wss://evil.example%00.good.example/",
                 R"(failed to parse url: parse "wss://evil.example%00.good.example/": invalid URL escape "%00")"},
    refused_case{"nul_after_address", "ws://127.0.0.1%00:8080/",
                 R"(failed to parse url: parse "ws://127.0.0.1%00:8080/": invalid URL escape "%00")"},
    refused_case{"escaped_slash", "ws://a%2Fb/", R"(failed to parse url: parse "ws://a%2Fb/": invalid URL escape "%2F")"},
    refused_case{"escaped_colon_lower_case", "ws://a%3a80/x",
                 R"(failed to parse url: parse "ws://a%3a80/x": invalid URL escape "%3a")"},
    refused_case{"broken_escape", "ws://a%zb/", R"(failed to parse url: parse "ws://a%zb/": invalid URL escape "%zb")"},
    refused_case{"space", "ws://a b/", R"(failed to parse url: parse "ws://a b/": invalid character " " in host name)"},
    refused_case{"pipe", "ws://a|b/", R"(failed to parse url: parse "ws://a|b/": invalid character "|" in host name)"},
    refused_case{"port_not_a_number", "ws://h:x/", R"(failed to parse url: parse "ws://h:x/": invalid port ":x" after host)"},
    refused_case{"address_then_more_name", "ws://1.2.3.4x:5/",
                 R"(failed to parse url: parse "ws://1.2.3.4x:5/": invalid authority "1.2.3.4x:5")"},
    refused_case{"after_ipv6", "ws://[::1]x/", R"(failed to parse url: parse "ws://[::1]x/": invalid port "x" after host)"},
    refused_case{"unclosed_ipv6", "ws://[::1/", R"(failed to parse url: parse "ws://[::1/": missing ']' in host)"},
    refused_case{"ipv6_zone", "ws://[::1%25lo]:9/",
                 R"(failed to parse url: parse "ws://[::1%25lo]:9/": IPv6 zone in host "[::1%25lo]" is not supported)"},
    refused_case{"path_that_reads_as_a_host", "http:%2F%2Fevil/x y",
                 R"(failed to parse url: parse "http:%2F%2Fevil/x y": path "%2F%2Fevil/x y" reads as a host)"}),
  [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
  Rest, refused,
  testing::Values(
    refused_case{"other_scheme", "ftp://x/y", R"(unexpected url scheme: "ftp")"},
    refused_case{"no_scheme", "example.com/brisalto", R"(unexpected url scheme: "")"},
    refused_case{"invalid_escape_in_path", "ws://h/a%zz", R"(failed to parse url: parse "ws://h/a%zz": invalid URL escape "%zz")"},
    refused_case{"percent_at_the_end", "ws://h/a%", R"(failed to parse url: parse "ws://h/a%": invalid URL escape "%")"},
    refused_case{"invalid_escape_in_fragment", "ws://h/#%zz",
                 R"(failed to parse url: parse "ws://h/#%zz": invalid URL escape "%zz")"},
    refused_case{"tab", "ws://h/a\tb", R"(failed to parse url: parse "ws://h/a\tb": net/url: invalid control character in URL)"},
    refused_case{"delete_in_query", "ws://h/?\x7f",
                 R"(failed to parse url: parse "ws://h/?\x7f": net/url: invalid control character in URL)"},
    refused_case{"newline_in_host", "ws://h\r\nX: y/",
                 R"(failed to parse url: parse "ws://h\r\nX: y/": net/url: invalid control character in URL)"}),
  [](const auto& info) { return info.param.name; });

// IDNA2003 (Windows) maps these to other names than UTS #46 non-transitional (libidn2, Go,
// browsers) keeps: both builds refuse the name rather than dial two different hosts. A
// character other than letter, digit or hyphen is refused as Windows' STD3 rules refuse it.
INSTANTIATE_TEST_SUITE_P(
  Idna, refused,
  testing::Values(
    refused_case{"sharp_s", "wss://stra\u00dfe.de/",
                 "failed to parse url: invalid host name \"stra\u00dfe.de\": \"\u00df\" maps to different names under "
                 "IDNA2003 and UTS #46; write the name in its xn-- form"},
    refused_case{"capital_sharp_s", "wss://STRA\u1e9eE.de/", "failed to parse url: invalid host name \"STRA\u1e9eE.de\": ..."},
    refused_case{"escaped_sharp_s", "wss://stra%C3%9Fe.de/", "failed to parse url: invalid host name \"stra\u00dfe.de\": ..."},
    refused_case{"final_sigma", "ws://\u03bf\u03c2.example/",
                 "failed to parse url: invalid host name \"\u03bf\u03c2.example\": \"\u03c2\" maps to different names ..."},
    refused_case{"zero_width_joiner", "ws://a\u200db.example/",
                 R"(failed to parse url: invalid host name "a\u200db.example": "\u200d" maps to different names ...)"},
    refused_case{"zero_width_non_joiner", "ws://\u0915\u094d\u200c\u0937.example/",
                 "failed to parse url: invalid host name \"\u0915\u094d\\u200c\u0937.example\": \"\\u200c\" maps to ..."},
    refused_case{"underscore", "ws://\u00e9_x.example/",
                 "failed to parse url: invalid host name \"\u00e9_x.example\": \"_\" is not allowed in a host name"},
    refused_case{"escaped_slash_in_unicode_name", "ws://\u00e9%2Fx/",
                 "failed to parse url: parse \"ws://\u00e9%2Fx/\": invalid URL escape \"%2F\""},
    refused_case{"symbol", "ws://\u2474\u00e9.com/", "failed to parse url: invalid host name \"\u2474\u00e9.com\": ..."},
    refused_case{"not_utf8", "ws://%FF%FE.example/", R"(failed to parse url: invalid host name "\xff\xfe.example"...)"}),
  [](const auto& info) { return info.param.name; });

// A redirect's Location, read by the same rules against the URL that was asked for.
struct location_case {
  std::string name;
  std::string base;
  std::string location;
  std::string want;  // the next URL as shown, or the failure text
  std::string target{};  // what the next request asks for, when it is taken
};

void PrintTo(const location_case& c, std::ostream* os)
{
  *os << quote(c.location);
}

class location : public testing::TestWithParam<location_case> {};

TEST_P(location, NextUrlOrFailure)
{
  const location_case& c = GetParam();
  auto [base, berr] = ws::parse_bridge_url(c.base);
  ASSERT_FALSE(berr) << berr.text();
  auto [next, err] = ws::resolve_location(base, c.location);
  if (c.target.empty()) {
    ASSERT_TRUE(err) << "taken as " << next.buffer();
    EXPECT_EQ(err.text(), c.want);
  } else {
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(ws::shown_url(next), c.want);
    EXPECT_EQ(ws::request_target(next), c.target);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Taken, location,
  testing::Values(
    location_case{"absolute_path", "ws://h:1/start?q", "/other", "http://h:1/other", "/other"},
    location_case{"wss", "ws://h:1/start", "wss://g/b", "https://g/b", "/b"},
    location_case{"relative_path", "ws://h/a/start", "../b c", "http://h/b%20c", "/b%20c"},
    location_case{"query_only", "ws://h/start", "?a b|c", "http://h/start?a%20b|c", "/start?a%20b|c"},
    location_case{"fragment_keeps_the_typed_query", "ws://h/start?a|%zz", "#x", "http://h/start?a|%zz#x", "/start?a|%zz"},
    location_case{"network_path", "wss://h/start", "//g:2/p", "https://g:2/p", "/p"},
    location_case{"unicode_host", "ws://h/start", "http://b\u00fccher.example/", "http://xn--bcher-kva.example/", "/"}),
  [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
  Refused, location,
  testing::Values(
    location_case{"nul_in_host", "ws://h:1/start", "http://evil%00.good/",
                  R"(Get "http://h:1/start": failed to parse Location header "http://evil%00.good/")"},
    location_case{"nul_after_address", "ws://h:1/start", "http://127.0.0.1%00:8080/",
                  R"(Get "http://h:1/start": failed to parse Location header "http://127.0.0.1%00:8080/")"},
    location_case{"invalid_escape_in_path", "ws://user:pw@h/start", "/a%zz",
                  R"(Get "http://user:***@h/start": failed to parse Location header "/a%zz")"},
    location_case{"other_scheme", "ws://h/start", "ftp://x/", R"(Get "ftp://x/": unsupported protocol scheme "ftp")"},
    location_case{"no_host", "ws://h/start", "ws:elsewhere", R"(Get "http:elsewhere": http: no Host in request URL)"},
    // Boost.URL's own scheme setter overran its buffer for this one.
    location_case{"no_host_colon_segment", "ws:7/h\xfd\xfd\xdd\xfd", ".././:\xfft\xa0\x9a\xff?a",
                  R"(Get "http:./:%FFt%A0%9A%FF?a": http: no Host in request URL)"},
    // Dot segments resolved away leave "//" in front of the path, which must not become a host.
    location_case{"no_host_double_slash", "ws:.///[::.]:y9", "?q",
                  R"(Get "http://%5B::.%5D:y9?q": http: no Host in request URL)"},
    location_case{"deviation", "ws://h/start", "http://stra\u00dfe.de/",
                  "Get \"http://stra%C3%9Fe.de/\": invalid host name \"stra\u00dfe.de\": \"\u00df\" maps to different "
                  "names under IDNA2003 and UTS #46; write the name in its xn-- form"}),
  [](const auto& info) { return info.param.name; });

}  // namespace
