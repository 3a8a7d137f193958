#pragma once

#include "support/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The built program (its path comes from the build) as the tests start it; or, when
// BRIDGE_UNDER_TEST names one, the program given there in its place: scripts/test-windows.sh
// names a wrapper that starts the Windows build under Wine.
std::string bridge_exe();

// The program's name as it shows it (its argv[0]): the path it was started by, or under
// Wine the .exe's Windows path, on drive Z: where Wine shows the Linux file system.
std::string program_name_shown();

// True when the tests run against the Windows build under Wine. A case that cannot hold
// there for a reason outside the program says why and skips.
bool windows_build_under_test();

// The program listening on a free UDP port, its banner already read.
struct running_bridge {
  std::unique_ptr<child_process> proc;
  uint16_t port = 0;
  std::string banner;  // standard output up to the end of the banner

  child_process* operator->() const { return proc.get(); }
};

// Starts the program with "-listen <host>:<free port>" and `args`, and `env` changed in its
// environment, and waits for its banner. A port taken between picking and binding makes
// the program exit; it is then started again on another one. Throws std::runtime_error
// when no banner comes.
running_bridge start_bridge(std::vector<std::string> args, std::string_view host = "127.0.0.1",
                            const child_process::env_changes& env = {});

// How a run of the program that should end by itself ended: its exit status (none when it
// still ran after the wait, and was killed), standard output, and standard error's lines.
struct finished {
  std::optional<int> status;
  std::string out;
  std::vector<std::string> err_lines;
};

// Waits up to `wait` for `p` to end, then kills and reaps it if it has not, and collects
// what it wrote.
finished finish(child_process& p, std::chrono::milliseconds wait);

// The machine's own proxy and trust settings taken out of the environment, so that they
// play no part; `extra` comes on top.
child_process::env_changes clean_env(const child_process::env_changes& extra = {});

// The message of one log line, "YYYY/MM/DD HH:MM:SS <message>\n". A line in any other
// shape comes back whole behind "unstamped: ", so that a comparison shows it.
std::string log_message(std::string_view line);

// The message of the next log line within `timeout`.
std::optional<std::string> next_log(child_process& p, std::chrono::milliseconds timeout);

// Every log message that arrives until none has come for `quiet`.
std::vector<std::string> logs_until_quiet(child_process& p, std::chrono::milliseconds quiet);
