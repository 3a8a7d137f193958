#pragma once

#include <string_view>

// The process-wide logger: one line on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time. Lines are queued and written, whole and in order, by a thread of the
// logger's own, so a console that stops taking output does not stop the caller.
void log_line(std::string_view message);

// Logs and ends the process with status 1 once every queued line is written (and, in a
// console window of its own, once the player has read it); nothing else is cleaned up.
[[noreturn]] void log_fatal(std::string_view message);
