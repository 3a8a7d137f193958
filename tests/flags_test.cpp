/*
 * Runs a flag_set over rows of command lines and compares the returned status, the diagnostic text
 * and the option values with what Go's flag package would give. Each parse_case row goes through
 * one test body, which builds a new bridge_options, so no value carries over between rows. The
 * flag_set writes parsed values through the pointers it was given, and the body reads the results
 * from the struct's own members. A last test checks the usage text alone.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view default_listen = "127.0.0.1:8192";
constexpr std::string_view default_url = "wss://bridge.ostreva.vn/brisalto";

// The usage text in full, sorted by option name and not by order of adding. String defaults are
// quoted and durations are not. The defaults and help texts are spelled out here again, so a
// change to either in bridge_options must be made here too.
constexpr std::string_view listing =
  "Usage of prog:\n"
  "  -idle duration\n"
  "    \tclose a session after this long without traffic (default 1m30s)\n"
  "  -listen string\n"
  "    \tlocal UDP address the game connects to (default \"127.0.0.1:8192\")\n"
  "  -url string\n"
  "    \tbridge server WebSocket URL (default \"wss://bridge.ostreva.vn/brisalto\")\n";

// The program's own options, added in an order other than the listing's.
struct bridge_options {
  nanoseconds idle{};
  std::string listen, url;
  flag_set flags;

  bridge_options()
  {
    // Each add call hands over the address of a member, which a later parse writes to. A copied
    // bridge_options would therefore still fill the original's members.
    flags.add_string("url", &url, std::string(default_url), "bridge server WebSocket URL");
    flags.add_string("listen", &listen, std::string(default_listen), "local UDP address the game connects to");
    flags.add_duration("idle", &idle, 90s, "close a session after this long without traffic");
  }
};

// The expected values start out as the program's defaults, so a row names only what its arguments
// change.
struct parse_case {
  std::vector<std::string_view> args;
  // Empty when parsing succeeds and the program may go on, 0 after a request for help, 2 after an
  // error.
  std::optional<int> status{};
  std::string_view message{}; // the line printed before the listing, when status is set
  nanoseconds idle = 90s;
  std::string_view listen = default_listen;
  std::string_view url = default_url;
};

class parse_table : public testing::TestWithParam<parse_case> {};

TEST_P(parse_table, MatchesGo)
{
  const parse_case& c = GetParam();
  bridge_options o;
  std::string diag;
  EXPECT_EQ(o.flags.parse(c.args, "prog", diag), c.status);
  // A successful parse must leave diag empty; help and errors both end with the full listing.
  EXPECT_EQ(diag, c.status ? std::string(c.message) + std::string(listing) : "");
  // Values are compared after failures too: options read before the failing one keep what they
  // were given, as url keeps "x" when a later --listen lacks its value.
  EXPECT_EQ(o.idle, c.idle);
  EXPECT_EQ(o.listen, c.listen);
  EXPECT_EQ(o.url, c.url);
}

// One dash or two are alike, and the last of repeated options wins. The name ends at the first
// '=', so "-listen=a=b" yields "a=b". Without '=', the next argument is the value even if it looks
// like an option, as "--" does after -url.
INSTANTIATE_TEST_SUITE_P(Values, parse_table, testing::Values(
  parse_case{.args = {}},
  parse_case{.args = {"-idle=2m"}, .idle = 2min},
  parse_case{.args = {"--idle", "2m"}, .idle = 2min},
  parse_case{.args = {"-idle", "-1s"}, .idle = -1s},
  parse_case{.args = {"-idle", "0"}, .idle = 0s},
  parse_case{.args = {"-idle", "1m", "--idle=2m"}, .idle = 2min},
  parse_case{.args = {"-url", "-x"}, .url = "-x"},
  parse_case{.args = {"-url="}, .url = ""},
  parse_case{.args = {"-listen=a=b", "-url", "--"}, .listen = "a=b", .url = "--"},
  parse_case{.args = {"-listen", ":9000", "--url=ws://h/p"}, .listen = ":9000", .url = "ws://h/p"}));

// Options end silently at the first argument that is not one; nothing after it is read.
INSTANTIATE_TEST_SUITE_P(Stops, parse_table, testing::Values(
  parse_case{.args = {"foo", "-idle", "5s"}},
  parse_case{.args = {"-", "-idle", "5s"}},
  parse_case{.args = {"", "-idle", "5s"}},
  parse_case{.args = {"--", "-idle", "5s"}},
  parse_case{.args = {"--", "--", "-nope"}},
  parse_case{.args = {"-idle", "1s", "--", "-idle", "5s"}, .idle = 1s},
  parse_case{.args = {"-idle", "1s", "x", "-nope"}, .idle = 1s}));

INSTANTIATE_TEST_SUITE_P(Help, parse_table, testing::Values(
  parse_case{.args = {"-help"}, .status = 0},
  parse_case{.args = {"--help"}, .status = 0},
  parse_case{.args = {"-h"}, .status = 0},
  parse_case{.args = {"-h=1"}, .status = 0},
  parse_case{.args = {"-idle", "1s", "--h", "-nope"}, .status = 0, .idle = 1s}));

// Messages name an option with one dash however it was typed, so "--nope=1" reports -nope, while a
// syntax error repeats the whole argument. "90" fails for lack of a unit, though a bare "0" is
// accepted.
INSTANTIATE_TEST_SUITE_P(Errors, parse_table, testing::Values(
  parse_case{.args = {"-HELP"}, .status = 2, .message = "flag provided but not defined: -HELP\n"},
  parse_case{.args = {"--nope=1", "-h"}, .status = 2, .message = "flag provided but not defined: -nope\n"},
  parse_case{.args = {"-idle", "90"}, .status = 2, .message = "invalid value \"90\" for flag -idle: parse error\n"},
  parse_case{.args = {"-idle="}, .status = 2, .message = "invalid value \"\" for flag -idle: parse error\n"},
  parse_case{.args = {"-idle", "5\ts"}, .status = 2, .message = "invalid value \"5\\ts\" for flag -idle: parse error\n"},
  parse_case{.args = {"-idle"}, .status = 2, .message = "flag needs an argument: -idle\n"},
  parse_case{.args = {"-url", "x", "--listen"}, .status = 2, .message = "flag needs an argument: -listen\n",
             .url = "x"},
  parse_case{.args = {"---idle=1s"}, .status = 2, .message = "bad flag syntax: ---idle=1s\n"},
  parse_case{.args = {"-=x"}, .status = 2, .message = "bad flag syntax: -=x\n"},
  parse_case{.args = {"--=x"}, .status = 2, .message = "bad flag syntax: --=x\n"}));

// Names sort by byte value: "B" comes before "a", and "a" before its extension "a-b". Defaults of
// 0s and "" get no "(default ...)" suffix, and a line break in a help text continues at the same
// indentation.
TEST(flag_set, ListingLeavesOutZeroDefaults)
{
  std::string a, b;
  nanoseconds c{}, d{};
  flag_set flags;
  flags.add_duration("a", &c, 0s, "no default shown");
  flags.add_string("b", &a, "", "no default shown\neither");
  flags.add_string("B", &b, "\"x\"", "upper case sorts first");
  flags.add_duration("a-b", &d, -1500ms, "negative");
  EXPECT_EQ(flags.usage("/usr/bin/x"),
            "Usage of /usr/bin/x:\n"
            "  -B string\n"
            "    \tupper case sorts first (default \"\\\"x\\\"\")\n"
            "  -a duration\n"
            "    \tno default shown\n"
            "  -a-b duration\n"
            "    \tnegative (default -1.5s)\n"
            "  -b string\n"
            "    \tno default shown\n"
            "    \teither\n");
}

} // namespace
