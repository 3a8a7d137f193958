// The .exe in a console of its own, as players and launchers start it: a double-click or
// a shortcut gives it a console window, a launcher, a script runner or a scheduled task a
// console without one (CREATE_NO_WINDOW). A start that fails waits for Enter only where
// someone can see the window and press it; anywhere else the program ends at once, so the
// launcher learns its status. The window bears the product's name.
//
// start_console.exe starts the program each way and reports; a window needs a display,
// which scripts/test-windows.sh gives Wine with Xvfb.

#include "windows/driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace wine_driver;

// How long the program is given to end by itself before it counts as waiting. It ends in
// about 0.2 s under Wine; this only has to be far from "never".
constexpr int ends_within_ms = 3000;

struct console_case {
  std::string name;
  std::string how;                // "window" or "no-window"
  std::vector<std::string> args;  // "{held}" is a UDP port another socket holds
  std::vector<std::string> report;
};

void PrintTo(const console_case& c, std::ostream* os)
{
  *os << c.name;
}

class own_console : public testing::TestWithParam<console_case> {};

TEST_P(own_console, WaitsForEnterOnlyInAWindow)
{
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "a console window needs a display (scripts/test-windows.sh starts Xvfb)";
  const console_case& c = GetParam();
  udp_peer holder;
  std::vector<std::string> args{c.how, std::to_string(ends_within_ms), windows_path(paths.bridge_exe)};
  for (const auto& a : c.args)
    args.push_back(replace_all(a, "{held}", "127.0.0.1:" + std::to_string(holder.port())));

  finished f = finish(*wine->start(paths.start_console, args), exit_wait);

  ASSERT_EQ(f.status, 0) << "start_console.exe failed:\n" << f.out;
  std::vector<std::string> report;
  for (size_t at = 0, end; at < f.out.size(); at = end + 1) {
    end = f.out.find('\n', at);
    if (end == std::string::npos)
      end = f.out.size();
    std::string line = f.out.substr(at, end - at);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    report.push_back(line);
  }
  EXPECT_EQ(report, c.report);
}

const std::vector<std::string> port_held{"-listen", "{held}", "-url", "ws://127.0.0.1:9/x"};
const std::vector<std::string> typo{"-lisen", "127.0.0.1:8192"};
const std::string title = "title Ostreva Brisalto Bridge";

INSTANTIATE_TEST_SUITE_P(
  wine, own_console,
  testing::Values(
    // A launcher's hidden console: nobody could press Enter.
    console_case{"port_taken_without_window", "no-window", port_held, {"exited 1"}},
    console_case{"option_error_without_window", "no-window", typo, {"exited 2"}},
    // A double-click or a shortcut: the window stays until the player has read why.
    console_case{"port_taken_in_a_window", "window", port_held, {"waiting", title, "exited 1 after Enter"}},
    console_case{"option_error_in_a_window", "window", typo, {"waiting", title, "exited 2 after Enter"}},
    // Asking for the options is no failure.
    console_case{"usage_in_a_window", "window", {"-h"}, {"exited 0"}}),
  [](const auto& info) { return info.param.name; });

}  // namespace
