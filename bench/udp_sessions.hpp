#pragma once

#include "load.hpp"

#include <netinet/in.h>

#include <functional>

// Opening sessions through the relay: each of many client addresses sends one datagram and
// waits for its echo, on plain non-blocking sockets on one epoll.

// Opens `shape.sessions` client addresses, each with one datagram; calls `while_open`
// once every one has its echo (or has failed), before the sockets close.
open_result open_udp_sessions(const sockaddr_in& target, const open_shape& shape,
                              const std::function<void(const open_result&)>& while_open);
