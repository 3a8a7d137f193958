#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Command-line options with the syntax, messages and usage text of Go's flag package, which
// the users already know from the Go tools: "-listen :9000", "--idle=2m", "-h". It reports
// instead of exiting, so that main decides how the program ends.
class flag_set {
public:
  // Each stores its default in *target straight away; target must outlive the set.
  void add_string(std::string name, std::string* target, std::string def, std::string help);
  void add_duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                    std::string help);

  // Parses the arguments after the program name. Returns std::nullopt when the program
  // should go on; otherwise the exit status (0 after -h/-help, 2 after an error), with
  // everything the program must print on standard error appended to `diag`.
  std::optional<int> parse(std::span<const std::string_view> args, std::string_view prog, std::string& diag);

  // "Usage of prog:" and one entry per option, by name.
  std::string usage(std::string_view prog) const;

private:
  struct flag {
    std::variant<std::string*, std::chrono::nanoseconds*> target;
    std::string shown_default; // empty for the zero value, which the usage text leaves out
    std::string help;
  };

  void add(std::string name, flag f);

  std::map<std::string, flag, std::less<>> flags_;
};
