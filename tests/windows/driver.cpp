/*
 * Starts the program under Wine for the tests and holds their helpers for paths, datagrams and
 * certificates. `wine` must point to a session before the first start, and a bridge is handed back
 * only once its banner has been read.
 */
#include "windows/driver.hpp"

#include "support/free_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace wine_driver {

namespace {

constexpr int banner_lines = 5;
constexpr int port_attempts = 3;

}  // namespace

std::string windows_path(const std::string& unix_path)
{
  return "Z:" + replace_all(unix_path, "/", "\\");
}

windows_bridge start_windows_bridge(const std::string& url, const std::string& exe,
                                    const child_process::env_changes& env)
{
  std::string why;
  for (int attempt = 0; attempt < port_attempts; ++attempt) {
    windows_bridge b;
    b.port = free_udp_port();
    b.proc = wine->start(exe, {"-listen", "127.0.0.1:" + std::to_string(b.port), "-url", url}, env);
    b.banner = b.proc->wait_out_lines(banner_lines, banner_wait);
    if (std::count(b.banner.begin(), b.banner.end(), '\n') >= banner_lines)
      return b;
    // No banner: most likely the port was taken between picking and binding.
    b.proc->kill_and_reap();
    // Keeps only this attempt's standard error, which decides on a retry and ends up in the
    // exception.
    why.clear();
    while (auto line = b.proc->next_err_line(0ms))
      why += *line;
    // Only this message earns another port, up to `port_attempts` starts in all; a different
    // failure would just repeat.
    if (why.find("Khong mo duoc cong") == std::string::npos)
      break;
  }
  throw std::runtime_error("the program showed no banner; its standard error:\n" + why);
}

void expect_datagram(udp_peer& game, uint16_t from, const bytes& data)
{
  auto d = game.receive(arrive);
  // A fatal failure returns from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop too.
  ASSERT_TRUE(d) << "no datagram of " << data.size() << " bytes";
  EXPECT_EQ(d->from_port, from) << "replies come from the address the game sent to";
  EXPECT_EQ(d->data, data);
}

std::string base64_body(const std::string& pem)
{
  std::string out;
  size_t at = 0;
  while (at < pem.size()) {
    size_t end = pem.find('\n', at);
    if (end == std::string::npos)
      end = pem.size();
    std::string_view line(pem.data() + at, end - at);
    if (!line.starts_with("-----"))
      out += line;
    // After a last line without a newline this is size + 1, which also ends the loop.
    at = end + 1;
  }
  return out;
}

}  // namespace wine_driver
