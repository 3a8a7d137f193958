#pragma once

#include "load.hpp"

#include <netinet/in.h>

#include <functional>

// The load generator for the UDP side: plain non-blocking sockets on one epoll, one
// socket (so one source port, so one relay session) per client, datagrams received and
// sent in batches so that it costs far less than what it measures.

// Runs `shape` against the UDP echo at `target`: the relay, or the direct UDP echo.
load_result run_udp_load(const sockaddr_in& target, const load_shape& shape, const window_hooks& hooks);

// Opens `shape.sessions` client addresses, each with one datagram; calls `while_open`
// once every one has its echo (or has failed), before the sockets close.
open_result open_udp_sessions(const sockaddr_in& target, const open_shape& shape,
                              const std::function<void(const open_result&)>& while_open);
