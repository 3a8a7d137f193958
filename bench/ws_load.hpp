#pragma once

#include "load.hpp"

#include <cstdint>
#include <functional>
#include <string>

// The direct WebSocket client: Boost.Beast's client, one connection per client, talking
// to the echo bridge with the same datagrams and the same shapes as the UDP generator, so
// the relay is compared with what a client gets without it.

struct ws_target {
  uint16_t port = 0;       // the echo bridge on 127.0.0.1
  bool tls = false;        // wss
  std::string cert_file;   // the bridge's certificate, the one trusted for wss
};

load_result run_ws_load(const ws_target& target, const load_shape& shape, const window_hooks& hooks);

// Opens `shape.sessions` connections, each echoing one message; `while_open` runs once all
// are open (or failed), before they close.
open_result open_ws_sessions(const ws_target& target, const open_shape& shape,
                             const std::function<void(const open_result&)>& while_open);
