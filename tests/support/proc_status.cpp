/*
 * Reads a process's memory, threads, sockets, processor time and descriptors from its directory
 * under /proc, and raises this process's own descriptor limit. Each call reads afresh and keeps no
 * state between calls. A process that has gone shows up as an empty result, not as an exception.
 */
#include "support/proc_status.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// The number after `field` in /proc/PID/status ("VmRSS:     12345 kB", "Threads:  4").
std::optional<long> status_number(pid_t pid, std::string_view field)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // `field` includes the colon. stol skips the blanks before the number and stops at the unit:
  // "VmRSS:   12345 kB" gives 12345.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field))
      return std::stol(line.substr(field.size()));
  return std::nullopt;
}

}  // namespace

std::optional<long> resident_kib(pid_t pid)
{
  return status_number(pid, "VmRSS:");
}

std::optional<long> thread_count(pid_t pid)
{
  return status_number(pid, "Threads:");
}

std::vector<uint16_t> udp_ports(pid_t pid)
{
  // The process's sockets by inode ("socket:[12345]"), then their lines in the system's
  // tables: "sl local_address rem_address st ... uid timeout inode", the port in hex.
  std::vector<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    // A descriptor may be closed between the listing and this read. That sets `ec` and skips the
    // entry; the increment then resets it, so the walk goes on.
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // Cuts off the 8 characters "socket:[" and the closing bracket: "socket:[12345]" has 14, so 5
    // are kept.
    if (!ec && target.starts_with("socket:["))
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<uint16_t> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The port is what follows the last colon, in hex: "0100007F:1F90" gives 8080. Going by
      // table line, a socket held through two descriptors still yields one port.
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
        ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

std::optional<double> cpu_seconds(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat))
    return std::nullopt;
  // The command's name, in parentheses, may hold blanks: the fields count from after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first field read is number 3, the state;
  // 14 and 15 are user and system time.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  // Both times are in clock ticks: 250 ticks at 100 a second give 2.5.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<size_t> open_fds(pid_t pid)
{
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec)
    return std::nullopt;
  size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      return std::nullopt;
    ++n;
  }
  return n;
}

size_t raise_fd_limit(size_t wanted)
{
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
    return 0;
  // The limit is never lowered. With a soft limit of 1024, a hard one of 4096 and 10000 wanted, it
  // becomes 4096.
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < wanted) {
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  // An unlimited value is reported as `wanted`. The result may be less than `wanted`, and is 0
  // when the limit could not be read, so callers must compare.
  return r.rlim_cur == RLIM_INFINITY ? wanted : static_cast<size_t>(r.rlim_cur);
}
