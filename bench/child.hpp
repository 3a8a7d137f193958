#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A process the benchmark runs beside itself: the relay, the echo bridge, the UDP echo.
// A thread of its own drains its output as it comes, so it never blocks on a full pipe
// (the relay writes a line per session), counting the lines asked for. The process is
// killed and reaped when this goes, and dies with the benchmark if that goes first.
class child {
public:
  struct options {
    std::vector<std::string> argv;  // argv[0] is a path, not looked up in PATH
    // Changes to the inherited environment: a name with a value is set, one without removed.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    int cpu = -1;  // when set, the process and all its threads run on this CPU alone
    std::vector<std::string> counted{};  // standard error lines holding each are counted
  };

  // Throws std::system_error when the process cannot be started.
  explicit child(options o);
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child();

  pid_t pid() const { return pid_; }

  // The first standard output line holding `needle`, once it has come; nothing when the
  // output ends or `timeout` passes first.
  std::optional<std::string> wait_out(std::string_view needle, std::chrono::milliseconds timeout);

  // Lines of standard error holding options::counted[i] so far.
  size_t counted(size_t i) const;
  // Waits until counted(i) reaches `n`; false when the output ends or `timeout` passes.
  bool wait_counted(size_t i, size_t n, std::chrono::milliseconds timeout);

  // The last line of standard error, for reports when something went wrong.
  std::string last_err() const;

private:
  void drain(int out_fd, int err_fd);

  pid_t pid_ = -1;
  // Written once the process is reaped: a descendant that keeps the pipes open must not
  // keep the drain waiting.
  int reaped_fd_ = -1;
  std::vector<std::string> needles_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_lines_;
  std::vector<size_t> counts_;
  std::string last_err_;
  bool ended_ = false;
  std::thread drainer_;
};
