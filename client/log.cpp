/*
 * Stamps a message with local time and writes it straight to standard error on the calling thread;
 * the fatal variant then ends the process.
 */
#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

void write_stream(int fd, std::string_view text)
{
  while (!text.empty()) {
#ifdef _WIN32
    int n = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
#else
    ssize_t n = ::write(fd, text.data(), text.size());
#endif
    if (n <= 0)
      return;  // nowhere left to report it
    // A pipe may take only part: if 10 of 30 bytes go out, the next pass sends the other 20.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void log_line(std::string_view message)
{
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.back() != '\n')
    line += '\n';
  write_stream(2, line);
}

void log_fatal(std::string_view message)
{
  log_line(message);
  // Skips static destructors and atexit handlers.
  std::_Exit(1);
}
