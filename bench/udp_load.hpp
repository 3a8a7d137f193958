#pragma once

#include "load.hpp"

#include <netinet/in.h>

// The load generator for the UDP side: plain non-blocking sockets on one epoll, one
// socket (so one source port, so one relay session) per client, datagrams received and
// sent in batches so that it costs far less than what it measures.

// Runs `shape` against the UDP echo at `target`: the relay, or the direct UDP echo.
load_result run_udp_load(const sockaddr_in& target, const load_shape& shape, const window_hooks& hooks);
