#pragma once

#include "support/child_process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Windows programs run under Wine, in the prefix that WINEPREFIX names.
//
// On its first run in a prefix Wine starts wineserver and the prefix's services
// (services.exe, winedevice.exe, ...); they inherit the standard streams of the program
// that started them and outlive it by seconds, holding a test's pipes open that long. So
// the session starts them first, on /dev/null, and keeps wineserver up until it ends.
class wine_session {
public:
  // The loader comes from $WINE (else /usr/lib/wine/wine64), the server from $WINESERVER
  // (else beside the loader). Throws std::runtime_error without a WINEPREFIX: the tests
  // change the prefix's certificate store, which must never be someone's own.
  wine_session();
  wine_session(const wine_session&) = delete;
  wine_session& operator=(const wine_session&) = delete;
  // Ends every process of the prefix (wineserver -k).
  ~wine_session();

  const std::string& prefix() const { return prefix_; }

  // Starts a Windows program with its standard streams on pipes, and `env` changed for it
  // (WINEDLLOVERRIDES, say). The loader execs into the program in the same process, so
  // killing the child ends the program.
  std::unique_ptr<child_process> start(const std::string& exe, std::vector<std::string> args,
                                       child_process::env_changes env = {}) const;

  // Runs a Windows program to its end, its standard streams on /dev/null; its exit
  // status, or nothing when it had to be killed after `timeout`.
  std::optional<int> run_quiet(const std::string& exe, std::vector<std::string> args,
                               std::chrono::milliseconds timeout) const;

private:
  std::optional<int> run_unix_quiet(std::vector<std::string> argv, std::chrono::milliseconds timeout) const;

  std::string wine_;
  std::string wineserver_;
  std::string prefix_;
};
