#pragma once

#include <cstdint>

// A port on 127.0.0.1 that was free a moment ago: the system picks it for a socket bound
// to port 0, and the socket closes again. Another process may take it before the caller
// does; callers that bind it themselves retry on that rare race.
uint16_t free_udp_port();
uint16_t free_tcp_port();
