#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// tinyproxy, Debian's package, run in the foreground as a proxy nobody scripted: on
// 127.0.0.1 and a free port, every CONNECT port allowed, Basic credentials demanded when
// given. Its configuration and log live in a directory of their own; the process is killed
// and reaped when this goes.
class tinyproxy {
public:
  struct options {
    std::string user;  // non-empty: BasicAuth with these
    std::string password;
  };

  // Throws std::runtime_error when tinyproxy is missing or does not start.
  explicit tinyproxy(options o);
  tinyproxy() : tinyproxy(options{}) {}

  // SIGKILL and reap: its listening socket and every connection through it go at once.
  void kill();
  // Starts it again on the same port, its log afresh. Throws std::runtime_error when it
  // does not start.
  void restart();

  uint16_t port() const { return port_; }
  // "http://" + userinfo + "@" (when given) + "127.0.0.1:PORT"
  std::string url(std::string_view userinfo = "") const;

  // The request lines it has logged so far, such as "CONNECT 127.1:443 HTTP/1.1".
  std::vector<std::string> requests() const;
  // Waits until it has logged `n` request lines.
  bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

private:
  // Starts it on port_; false when it did not start, most likely because the port was
  // taken meanwhile.
  bool launch();
  std::string log() const;

  options options_;
  temp_dir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<child_process> proc_;
};
