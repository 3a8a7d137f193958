/*
 * Runs the program under test and turns its output into values a test can compare. start_bridge
 * picks a port, spawns the child and hands it over once the banner is whole, retrying on a lost
 * port. The log functions then take standard error line by line, each line being consumed as it is
 * read, while finish waits for an exit and gathers the rest.
 */
#include "support/bridge_program.hpp"

#include "support/built_program.hpp"
#include "support/free_port.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Starting a process and binding a socket takes milliseconds; this only bounds a hang.
constexpr auto banner_wait = 5s;
constexpr int banner_lines = 5;
constexpr int port_attempts = 5;

}  // namespace

std::string bridge_exe()
{
  // Set but empty counts as unset, here and in windows_build_under_test, so the two agree on which
  // program runs.
  if (const char* other = std::getenv("BRIDGE_UNDER_TEST"); other && *other)
    return other;
  return built_program(BRIDGE_EXE);
}

std::string program_name_shown()
{
  if (!windows_build_under_test())
    return bridge_exe();
  const char* exe = std::getenv("BRIDGE_WINDOWS_EXE");
  std::string shown = "Z:";
  // With "/b/x.exe" this gives "Z:\b\x.exe"; an unset variable leaves just "Z:".
  for (const char* c = exe ? exe : ""; *c; ++c)
    shown += *c == '/' ? '\\' : *c;
  return shown;
}

bool windows_build_under_test()
{
  const char* other = std::getenv("BRIDGE_UNDER_TEST");
  return other && *other;
}

running_bridge start_bridge(std::vector<std::string> args, std::string_view host,
                            const child_process::env_changes& env)
{
  std::string last_err;
  for (int attempt = 0; attempt < port_attempts; ++attempt) {
    running_bridge b;
    b.port = free_udp_port();
    std::vector<std::string> argv{bridge_exe(), "-listen", std::string(host) + ":" + std::to_string(b.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    b.proc = std::make_unique<child_process>(argv, env);

    b.banner = b.proc->wait_out_lines(banner_lines, banner_wait);
    // Counting newlines means a fifth line still being written does not pass for a whole banner.
    if (std::count(b.banner.begin(), b.banner.end(), '\n') >= banner_lines)
      return b;

    // No banner: the program ended, most likely because the port was taken meanwhile.
    bool gone = b.proc->wait_exit(1s).has_value();
    // Must follow the wait above, since a kill also sets an exit status. It drains both pipes too,
    // so the zero-timeout reads below find every whole line.
    b.proc->kill_and_reap();
    last_err.clear();
    while (auto line = b.proc->next_err_line(0ms))
      last_err += *line;
    // Only an exit with this message is worth another port; a hang or any other failure ends the
    // attempts at once.
    if (!gone || last_err.find("Khong mo duoc cong") == std::string::npos)
      break;
  }
  throw std::runtime_error("the program showed no banner; its standard error:\n" + last_err);
}

finished finish(child_process& p, std::chrono::milliseconds wait)
{
  finished f;
  f.status = p.wait_exit(wait);
  // Needed even after a normal exit, because it reads both pipes to their end; the status is taken
  // first, so a kill never shows in it.
  p.kill_and_reap();
  f.out = p.out();
  while (auto line = p.next_err_line(0ms))
    f.err_lines.push_back(std::move(*line));
  return f;
}

std::string log_message(std::string_view line)
{
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_match(line.begin(), line.end(), m, stamped))
    return m[1].str();
  return "unstamped: " + std::string(line);
}

std::optional<std::string> next_log(child_process& p, std::chrono::milliseconds timeout)
{
  auto line = p.next_err_line(timeout);
  if (!line)
    return std::nullopt;
  return log_message(*line);
}

std::vector<std::string> logs_until_quiet(child_process& p, std::chrono::milliseconds quiet)
{
  // The wait starts afresh after each message, so the whole call can last much longer than
  // `quiet`.
  std::vector<std::string> out;
  while (auto m = next_log(p, quiet))
    out.push_back(std::move(*m));
  return out;
}

child_process::env_changes clean_env(const child_process::env_changes& extra)
{
  child_process::env_changes env;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    env.emplace_back(name, std::nullopt);
  // A name removed above can still be set by `extra`: the removal only drops the inherited value.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}
