#pragma once

#include <cstdint>
#include <string>

// Where the direct WebSocket baseline connects, for a load run or for opening sessions.
struct ws_target {
  uint16_t port = 0;       // the echo bridge on 127.0.0.1
  bool tls = false;        // wss
  std::string cert_file;   // the bridge's certificate, the one trusted for wss
};
