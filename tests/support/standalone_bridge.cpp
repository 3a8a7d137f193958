/*
 * Starts the bridge program as a child process and follows it by the lines it prints. The
 * constructor returns once the first line has given the port. Events are looked up in all the
 * output so far, so one reported before the call is found too.
 */
#include "support/standalone_bridge.hpp"

#include "support/built_program.hpp"

#include <algorithm>
#include <stdexcept>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Starting a process and binding a socket takes milliseconds; this only bounds a hang.
constexpr auto start_wait = 5s;

bool holds_line(const std::string& text, std::string_view line)
{
  // Compares whole, finished lines: "open 1" does not match "open 10", and a last line still
  // without its '\n' does not count.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      return false;
    if (std::string_view(text).substr(at, end - at) == line)
      return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

standalone_bridge::standalone_bridge(options o)
{
  proc_ = std::make_unique<child_process>(std::vector<std::string>{
    built_program(STANDALONE_BRIDGE_EXE), "-port", std::to_string(o.port), "-accept", std::to_string(o.accept),
    "-hold-first", std::to_string(o.hold_first.count())});
  std::string first = proc_->wait_out_lines(1, start_wait);
  // Without the '\n' the port's digits might be cut short, so that counts as a failure too.
  if (!first.starts_with("listening ") || first.find('\n') == std::string::npos) {
    proc_->kill_and_reap();
    std::string err;
    while (auto line = proc_->next_err_line(0ms))
      err += *line;
    throw std::runtime_error("standalone_bridge did not listen; it said: " + first + err);
  }
  // "listening " is 10 characters long; stoul stops at the line end behind the digits.
  port_ = static_cast<uint16_t>(std::stoul(first.substr(10)));
}

std::string standalone_bridge::url(std::string_view path) const
{
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string standalone_bridge::events()
{
  return proc_->out();
}

bool standalone_bridge::has_event(std::string_view line)
{
  return holds_line(proc_->out(), line);
}

bool standalone_bridge::wait_event(std::string_view line, std::chrono::milliseconds timeout)
{
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    std::string out = proc_->out();
    if (holds_line(out, line))
      return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left <= 0ms)
      return false;
    // Counted in the same copy that was searched: after 3 lines it waits for a 4th, and one that
    // arrived in between is not missed.
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    // Back with nothing new before the deadline: the output has ended, nothing more comes.
    if (proc_->wait_out_lines(lines + 1, left).size() == out.size() && clock_type::now() < deadline)
      return false;
  }
}

void standalone_bridge::kill()
{
  proc_->kill_and_reap();
}
