/*
 * Runs a real tinyproxy process from a configuration written into a temporary directory, and
 * learns what it does by reading its log file. The constructor and restart() both go through
 * launch(), which writes the files, starts the process and polls the log until it reports that it
 * is listening. requests() and wait_requests() parse that same log afresh on each call, so nothing
 * is cached between them. The port and the directory outlive the process, which lets restart()
 * follow kill() at the same address.
 */
#include "support/tinyproxy.hpp"

#include "support/free_port.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Starting takes milliseconds; this bounds a hang.
constexpr auto start_wait = 5s;
constexpr auto poll_step = 10ms;
constexpr int port_attempts = 5;
// Logged once tinyproxy listens; earlier connections would be refused.
constexpr std::string_view ready_line = "Accepting connections";
// Starts at the bracket that closes the process id, and stops before the descriptor number, which
// varies.
constexpr std::string_view request_tag = "]: Request (file descriptor ";

}  // namespace

tinyproxy::tinyproxy(options o) : options_(std::move(o))
{
  if (std::string(TINYPROXY_EXE).empty())
    throw std::runtime_error("tinyproxy is not installed (scripts/install-deps.sh installs it)");
  for (int attempt = 0; attempt < port_attempts; ++attempt) {
    // A new port for each attempt: nothing reserves it between this call and tinyproxy's own bind,
    // so another process may take it first.
    port_ = free_tcp_port();
    if (launch())
      return;
  }
  throw std::runtime_error("tinyproxy did not start; its log:\n" + log());
}

void tinyproxy::kill()
{
  proc_->kill_and_reap();
}

void tinyproxy::restart()
{
  // One attempt only, since another port would break the promise to come back at the same address.
  // Call kill() first: launch() starts the new process before it lets go of the old one, which
  // would still hold the port.
  if (!launch())
    throw std::runtime_error("tinyproxy did not start again on port " + std::to_string(port_) + "; its log:\n" + log());
}

bool tinyproxy::launch()
{
  std::string conf = "Port " + std::to_string(port_) +
                     "\n"
                     "Listen 127.0.0.1\n"
                     "Allow 127.0.0.1\n"
                     "Timeout 30\n"
                     "MaxClients 20\n"
                     "DisableViaHeader Yes\n"
                     // Info level logs each request line, which the tests read back.
                     "LogLevel Info\n"
                     "LogFile \"" + (dir_.path() / "tinyproxy.log").string() + "\"\n";
  if (!options_.user.empty())
    conf += "BasicAuth " + options_.user + " " + options_.password + "\n";
  auto file = dir_.write("tinyproxy.conf", conf);
  // Emptied before the start: a ready line left by the previous run would make the loop below
  // report success at once.
  dir_.write("tinyproxy.log", "");

  proc_ = std::make_unique<child_process>(std::vector<std::string>{TINYPROXY_EXE, "-d", "-c", file.string()});
  auto deadline = clock_type::now() + start_wait;
  while (clock_type::now() < deadline) {
    if (log().find(ready_line) != std::string::npos)
      return true;
    // A zero wait just asks whether the process has ended, so a port already taken costs a few
    // polls rather than the full five seconds.
    if (proc_->wait_exit(0ms))
      break;
    std::this_thread::sleep_for(poll_step);
  }
  proc_->kill_and_reap();
  return false;
}

std::string tinyproxy::url(std::string_view userinfo) const
{
  std::string u = "http://";
  if (!userinfo.empty())
    u.append(userinfo).append("@");
  return u + "127.0.0.1:" + std::to_string(port_);
}

std::string tinyproxy::log() const
{
  // A log that cannot be opened reads as empty text.
  std::ifstream in(dir_.path() / "tinyproxy.log", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> tinyproxy::requests() const
{
  std::vector<std::string> out;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(request_tag);
    if (at == std::string::npos)
      continue;
    // For "]: Request (file descriptor 7): GET / HTTP/1.1" this finds the "): " after the 7, and
    // skipping its three characters leaves "GET / HTTP/1.1". A line without it is passed over.
    size_t colon = line.find("): ", at);
    if (colon != std::string::npos)
      out.push_back(line.substr(colon + 3));
  }
  return out;
}

bool tinyproxy::wait_requests(size_t n, std::chrono::milliseconds timeout) const
{
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    // Counted before the clock is looked at, so even a zero timeout checks the log once.
    if (requests().size() >= n)
      return true;
    if (clock_type::now() >= deadline)
      return false;
    std::this_thread::sleep_for(poll_step);
  }
}
