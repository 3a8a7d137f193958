/*
 * Resolves the loader, server and prefix from the environment once, then runs commands built from
 * them. The constructor must bring up wineserver before wineboot, and the destructor stops it.
 * Those steps and run_quiet share run_unix_quiet, which spawns, polls against a deadline and kills
 * on overrun, while start hands the running process to its caller as a child_process.
 */
#include "windows/wine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// wineboot starts the services in a few seconds; these bound a hang.
constexpr auto server_start_limit = 30s;
constexpr auto boot_limit = 120s;
constexpr auto kill_limit = 30s;

std::string env_or(const char* name, std::string fallback)
{
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string dir_of(const std::string& path)
{
  auto slash = path.rfind('/');
  // A bare "wine64" gives ".", and "/wine64" gives "", so adding "/wineserver" works for both.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

wine_session::wine_session()
{
  prefix_ = env_or("WINEPREFIX", "");
  if (prefix_.empty())
    throw std::runtime_error("WINEPREFIX is not set: name a prefix made for these tests");
  wine_ = env_or("WINE", "/usr/lib/wine/wine64");
  wineserver_ = env_or("WINESERVER", dir_of(wine_) + "/wineserver");

  // Status 2: a server already runs for this prefix, and it will do.
  auto server = run_unix_quiet({wineserver_, "-p"}, server_start_limit);
  // An empty optional equals neither number, so a timeout throws as well.
  if (server != 0 && server != 2)
    throw std::runtime_error("could not start " + wineserver_ + " -p");
  // Tests only that a status came back: wineboot ending with a nonzero one still passes.
  if (!run_unix_quiet({wine_, "wineboot"}, boot_limit)) {
    // The destructor does not run when the constructor throws, so the server is stopped here.
    run_unix_quiet({wineserver_, "-k"}, kill_limit);
    throw std::runtime_error("wineboot did not finish in the prefix " + prefix_);
  }
}

wine_session::~wine_session()
{
  run_unix_quiet({wineserver_, "-k"}, kill_limit);
}

std::unique_ptr<child_process> wine_session::start(const std::string& exe, std::vector<std::string> args,
                                                   child_process::env_changes env) const
{
  args.insert(args.begin(), {wine_, exe});
  // Wine reads the command line in the Unix locale's encoding; the tests write UTF-8.
  env.emplace_back("LC_ALL", "C.UTF-8");
  return std::make_unique<child_process>(std::move(args), env);
}

std::optional<int> wine_session::run_quiet(const std::string& exe, std::vector<std::string> args,
                                           std::chrono::milliseconds timeout) const
{
  args.insert(args.begin(), {wine_, exe});
  return run_unix_quiet(std::move(args), timeout);
}

std::optional<int> wine_session::run_unix_quiet(std::vector<std::string> argv, std::chrono::milliseconds timeout) const
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // wineserver and the services live on after this: they must hold none of our sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  // The pointers lead into argv's own strings, which must stay unchanged until the spawn.
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0)
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);

  auto deadline = clock_type::now() + timeout;
  int ws = 0;
  for (;;) {
    // Polled before the deadline check, so even a zero timeout looks once.
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid)
      return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (r < 0 && errno != EINTR)
      return std::nullopt;
    if (clock_type::now() >= deadline)
      break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}
