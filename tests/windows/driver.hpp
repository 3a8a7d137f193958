#pragma once

// What the Wine test files share: the prefix, the Windows programs they start, and the
// .exe under test started on a free UDP port. main() (wine_e2e.cpp) fills them in from its
// command line.

#include "support/bridge_program.hpp"
#include "support/child_process.hpp"
#include "support/helpers.hpp"
#include "support/udp_peer.hpp"
#include "windows/wine.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wine_driver {

using namespace std::chrono_literals;

// Loopback answers within milliseconds and Wine starts a program within seconds; these
// bound a wait only when something is wrong.
constexpr auto banner_wait = 30s;
constexpr auto exit_wait = 30s;
constexpr auto arrive = 10s;
// How long "nothing came" is waited for, when nothing else would show it.
constexpr auto silence = 300ms;

struct programs {
  std::string bridge_exe;      // the .exe under test
  std::string add_root;        // puts a certificate in the prefix's ROOT store
  std::string read_resources;  // prints the .exe's version resource and manifest
  std::string marker_dll;      // leaves a file beside itself when loaded
  std::string start_console;   // starts a program in a console of its own
};

inline wine_session* wine = nullptr;
inline programs paths;

// A path as a Windows program under Wine reads it: Wine sees the Unix file system as Z:.
std::string windows_path(const std::string& unix_path);

// The program on a free UDP port of 127.0.0.1, its banner read.
struct windows_bridge {
  std::unique_ptr<child_process> proc;
  uint16_t port = 0;
  std::string banner;
};

// Starts `exe` (the .exe under test unless named) against `url`, with `env` for Wine.
// Throws std::runtime_error, with the program's standard error, when no banner comes.
windows_bridge start_windows_bridge(const std::string& url, const std::string& exe = paths.bridge_exe,
                                    const child_process::env_changes& env = {});

void expect_datagram(udp_peer& game, uint16_t from, const bytes& data);

// A PEM certificate's base64 body on one line, as add_root.exe takes it.
std::string base64_body(const std::string& pem);

}  // namespace wine_driver
