#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

milliseconds left_until(clock_type::time_point deadline)
{
  auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
  return std::max(left, milliseconds(0));
}

[[noreturn]] void fail(int err, const char* what)
{
  throw std::system_error(err, std::generic_category(), what);
}

// Closes whatever it still holds when an exception leaves the constructor.
struct fd_pair {
  int fd[2] = {-1, -1};
  ~fd_pair()
  {
    for (int f : fd)
      if (f >= 0)
        ::close(f);
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

// Both ends close on exec, so a later child never holds this one's pipes open; the read
// end does not block, so a poll that reported data never turns into a hang.
void open_pipe(fd_pair& p)
{
  if (::pipe2(p.fd, O_CLOEXEC) != 0)
    fail(errno, "pipe2");
  ::fcntl(p.fd[0], F_SETFL, ::fcntl(p.fd[0], F_GETFL) | O_NONBLOCK);
}

// The test's own environment with `changes` made to it.
std::vector<std::string> child_environment(const child_process::env_changes& changes)
{
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    std::string_view name = v.substr(0, v.find('='));
    bool changed = std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; });
    if (!changed)
      vars.emplace_back(v);
  }
  for (const auto& [name, value] : changes)
    if (value)
      vars.push_back(name + "=" + *value);
  return vars;
}

}  // namespace

child_process::child_process(std::vector<std::string> argv, const env_changes& env)
{
  fd_pair out, err;
  open_pipe(out);
  open_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // Asio opens its sockets without close-on-exec: without this the child would hold the
  // test's sockets, and a connection the test drops would stay open in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> vars = child_environment(env);
  std::vector<char*> envp;
  for (auto& v : vars)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    fail(rc, "posix_spawn");

  out_.fd = out.take(0);
  err_.fd = err.take(0);
}

child_process::~child_process()
{
  kill_and_reap();
  out_.close();
  err_.close();
}

bool child_process::pipe_reader::pump(milliseconds timeout)
{
  if (ended)
    return false;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0)
    return false;
  bool got = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      held.append(buf, static_cast<size_t>(n));
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended = true;
      got = true;
    }
    return got;
  }
}

void child_process::pipe_reader::drain()
{
  // Only called once the child is gone, when the end of the stream is due at once.
  auto deadline = clock_type::now() + milliseconds(1000);
  while (!ended && clock_type::now() < deadline)
    pump(left_until(deadline));
}

void child_process::pipe_reader::close()
{
  if (fd >= 0)
    ::close(fd);
  fd = -1;
  ended = true;
}

std::optional<std::string> child_process::next_err_line(milliseconds timeout)
{
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    if (auto nl = err_.held.find('\n'); nl != std::string::npos) {
      std::string line = err_.held.substr(0, nl + 1);
      err_.held.erase(0, nl + 1);
      return line;
    }
    if (err_.ended)
      return std::nullopt;
    // Pumps at least once, so that a zero timeout still takes what has arrived.
    if (!err_.pump(left_until(deadline)) && clock_type::now() >= deadline)
      return std::nullopt;
  }
}

std::string child_process::wait_out_lines(size_t lines, milliseconds timeout)
{
  auto deadline = clock_type::now() + timeout;
  while (static_cast<size_t>(std::count(out_.held.begin(), out_.held.end(), '\n')) < lines && !out_.ended)
    if (!out_.pump(left_until(deadline)) && clock_type::now() >= deadline)
      break;
  return out_.held;
}

std::string child_process::out()
{
  out_.pump(milliseconds(0));
  return out_.held;
}

int child_process::status_of(int wait_status)
{
  if (WIFEXITED(wait_status))
    return WEXITSTATUS(wait_status);
  return 128 + WTERMSIG(wait_status);
}

std::optional<int> child_process::wait_exit(milliseconds timeout)
{
  auto deadline = clock_type::now() + timeout;
  while (!status_) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = status_of(ws);
      break;
    }
    if (clock_type::now() >= deadline)
      break;
    // Keep reading while waiting: a child blocked on a full pipe would never end.
    out_.pump(milliseconds(0));
    err_.pump(milliseconds(0));
    std::this_thread::sleep_for(std::min(milliseconds(5), left_until(deadline)));
  }
  return status_;
}

void child_process::kill_and_reap()
{
  if (pid_ > 0 && !status_) {
    // A zombie keeps its PID, so until it is reaped the kill cannot reach anyone else.
    ::kill(pid_, SIGKILL);
    int ws = 0;
    pid_t r;
    do
      r = ::waitpid(pid_, &ws, 0);
    while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? status_of(ws) : 128 + SIGKILL;
  }
  out_.drain();
  err_.drain();
}
