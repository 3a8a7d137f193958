#pragma once

#include "load.hpp"
#include "ws_target.hpp"

// The direct WebSocket client: Boost.Beast's client, one connection per client, talking
// to the echo bridge with the same datagrams and the same shapes as the UDP generator, so
// the relay is compared with what a client gets without it.

load_result run_ws_load(const ws_target& target, const load_shape& shape, const window_hooks& hooks);
