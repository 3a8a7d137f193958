#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A program under test, run as a child with its standard output and error on pipes. The
// child is killed and reaped when this goes, so a failing test leaves no process behind.
class child_process {
public:
  // Changes to the environment the child inherits from the test: a name with a value is
  // set to it, a name without one is removed.
  using env_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts argv[0] (a path, not looked up in PATH) with stdin on /dev/null. Throws
  // std::system_error when the child cannot be started.
  explicit child_process(std::vector<std::string> argv, const env_changes& env = {});
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process();

  pid_t pid() const { return pid_; }

  // The next whole line of standard error, '\n' included. Empty when none is complete
  // within `timeout` or the stream has ended.
  std::optional<std::string> next_err_line(std::chrono::milliseconds timeout);

  // Waits until standard output holds at least `lines` lines, or it ends, or `timeout`
  // passes; returns everything it holds so far.
  std::string wait_out_lines(size_t lines, std::chrono::milliseconds timeout);
  // Everything on standard output so far, without waiting.
  std::string out();

  // The exit status once the child has ended by itself within `timeout`: its code, or
  // 128 + the signal that ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Kills the child unless it has ended, reaps it, and reads both pipes to their end.
  void kill_and_reap();

private:
  struct pipe_reader {
    int fd = -1;
    std::string held;  // read, not yet handed out
    bool ended = false;

    // Reads what is there within `timeout`; false when nothing came.
    bool pump(std::chrono::milliseconds timeout);
    void drain();
    void close();
  };

  static int status_of(int wait_status);

  pid_t pid_ = -1;
  std::optional<int> status_;
  pipe_reader out_;
  pipe_reader err_;
};
