/*
 * Starts a program with its two outputs on pipes and reads both on a thread until they close or
 * the process is reaped. The drain publishes lines and counts under the mutex and wakes the
 * waiting methods after each chunk and once more at its end. The destructor ends the process
 * first, then wakes the drain through the eventfd and joins it, so the fields outlive the thread
 * that uses them.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

extern char** environ;

namespace {

// How long a child has to end on SIGTERM before it gets SIGKILL.
constexpr auto term_grace = std::chrono::seconds(2);

std::vector<std::string> environment_with(const child::options& o)
{
  // A map holds one entry per name, so a change replaces the inherited value instead of adding a
  // second entry for it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos)
      vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [name, value] : o.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars)
    out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings' own storage, so `words` must stay alive and unchanged until
// execve; the closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& words)
{
  std::vector<char*> p;
  for (auto& w : words)
    p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

child::child(options o) : needles_(o.counted), counts_(o.counted.size(), 0)
{
  // Everything the new process needs is made before the fork: after it, in the child,
  // only async-signal-safe calls are allowed.
  std::vector<std::string> env = environment_with(o);
  std::vector<char*> argv = pointers(o.argv);
  std::vector<char*> envp = pointers(env);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (o.cpu >= 0)
    CPU_SET(o.cpu, &cpus);

  // Close-on-exec keeps these ends out of other programs started meanwhile. The copies dup2 makes
  // on 1 and 2 do not carry the flag, so they alone survive the exec.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]})
      ::close(fd);
    throw std::system_error(e, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal any more; a changed parent
    // pid shows that case.
    if (::getppid() != parent)
      ::_exit(127);
    if (o.cpu >= 0)
      ::sched_setaffinity(0, sizeof cpus, &cpus);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  reaped_fd_ = ::eventfd(0, EFD_CLOEXEC);
  drainer_ = std::thread([this, a = out[0], b = err[0]] { drain(a, b); });
}

child::~child()
{
  ::kill(pid_, SIGTERM);
  auto give_up = std::chrono::steady_clock::now() + term_grace;
  int status = 0;
  // Zero means still running. SIGKILL cannot be caught or ignored, so the wait after it may block.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The drain never reads the eventfd, so it stays readable and the wake-up holds even if the
  // drain is busy just now.
  uint64_t one = 1;
  if (::write(reaped_fd_, &one, sizeof one) < 0) {
    // Without the wake-up the drain still ends when the pipes close.
  }
  drainer_.join();
  ::close(reaped_fd_);
}

void child::drain(int out_fd, int err_fd)
{
  // Text after the last newline, per stream: of "ab\ncd", "ab" becomes a line and "cd" waits for
  // the rest.
  std::string held[2];
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {reaped_fd_, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // Reaped: what is already in the pipes is read below, then the drain ends.
    bool last_round = fds[2].revents != 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream goes on in its own slot.
        fds[i].fd = -1;
        --open;
        continue;
      }
      held[i].append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mutex_);
      for (size_t nl; (nl = held[i].find('\n')) != std::string::npos;) {
        std::string line = held[i].substr(0, nl);
        held[i].erase(0, nl + 1);
        // Standard output is kept whole for wait_out; of standard error only the counts and the
        // last line stay, so a long log takes no memory.
        if (i == 0) {
          out_lines_.push_back(std::move(line));
          continue;
        }
        for (size_t k = 0; k < needles_.size(); ++k)
          if (line.find(needles_[k]) != std::string::npos)
            ++counts_[k];
        last_err_ = std::move(line);
      }
      changed_.notify_all();
    }
    if (last_round)
      break;
  }
  for (auto& f : fds)
    if (f.fd >= 0 && f.fd != reaped_fd_)
      ::close(f.fd);
  std::lock_guard lock(mutex_);
  // Set under the mutex, so that a waiter cannot miss it between its check and its sleep.
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> child::wait_out(std::string_view needle, std::chrono::milliseconds timeout)
{
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Each wake-up searches from the first line, so a line that came before the call is found too.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : out_lines_)
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    return ended_;
  });
  return found;
}

size_t child::counted(size_t i) const
{
  std::lock_guard lock(mutex_);
  return counts_.at(i);
}

bool child::wait_counted(size_t i, size_t n, std::chrono::milliseconds timeout)
{
  std::unique_lock lock(mutex_);
  // The second check tells a reached count from an ended output or a timeout.
  return changed_.wait_for(lock, timeout, [&] { return counts_.at(i) >= n || ended_; }) && counts_.at(i) >= n;
}

std::string child::last_err() const
{
  std::lock_guard lock(mutex_);
  return last_err_;
}
