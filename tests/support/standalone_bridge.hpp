#pragma once

#include "support/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Beast's WebSocket echo server in a process of its own (standalone_bridge_main.cpp), for
// faults a server inside the test process cannot show: killed outright, back on the same
// port, holding its handshake answer, or no longer listening while it goes on serving.
// The process is killed and reaped when this goes.
class standalone_bridge {
public:
  struct options {
    uint16_t port = 0;         // 0: any free port
    unsigned accept = 0;       // stop listening after this many connections; 0: never
    std::chrono::milliseconds hold_first{0};  // the first handshake answer waits this long
  };

  // Waits until it listens. Throws std::runtime_error when it does not.
  explicit standalone_bridge(options o);
  standalone_bridge() : standalone_bridge(options{}) {}

  uint16_t port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  // "ws://127.0.0.1:PORT" + path
  std::string url(std::string_view path = "/brisalto") const;

  // Waits until it has reported the event `line` ("open 0", "stopped listening", ...).
  bool wait_event(std::string_view line, std::chrono::milliseconds timeout);
  // Whether it has reported `line` so far.
  bool has_event(std::string_view line);
  // Every event so far, one per line.
  std::string events();

  // SIGKILL and reap: the kernel closes its sockets, the program gets no close frame.
  void kill();

private:
  std::unique_ptr<child_process> proc_;
  uint16_t port_ = 0;
};
