#pragma once

#include "load.hpp"
#include "ws_target.hpp"

#include <functional>

// Opening sessions without the relay: Beast's client opens as many connections to the echo
// bridge as the relay would open sessions, each echoing one message.

// Opens `shape.sessions` connections, each echoing one message; `while_open` runs once all
// are open (or failed), before they close.
open_result open_ws_sessions(const ws_target& target, const open_shape& shape,
                             const std::function<void(const open_result&)>& while_open);
