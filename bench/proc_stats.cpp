#include "proc_stats.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

double process_cpu_seconds(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(f, text))
    return -1;
  // The command name may hold spaces and parentheses: the fields start after its last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;)
    fields.push_back(w);
  // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
  if (fields.size() < 13)
    return -1;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long resident_kib(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

udp_drops read_udp_drops()
{
  std::ifstream f("/proc/net/snmp");
  std::vector<std::string> names;
  udp_drops d;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Udp:", 0) != 0)
      continue;
    std::istringstream words(line.substr(4));
    std::vector<std::string> w;
    for (std::string x; words >> x;)
      w.push_back(x);
    if (names.empty()) {  // the first "Udp:" line names the columns, the second holds them
      names = w;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < w.size(); ++i) {
      if (names[i] == "RcvbufErrors")
        d.rcvbuf = std::stoull(w[i]);
      else if (names[i] == "SndbufErrors")
        d.sndbuf = std::stoull(w[i]);
    }
    break;
  }
  return d;
}
