#pragma once

#include <string_view>

// The process-wide logger: one line on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time. Lines are queued and written, whole and in order, by a thread of the
// logger's own, so a console that stops taking output does not stop the caller.
void log_line(std::string_view message);

// True while a console that takes no output has left about 1 MiB of lines queued: the
// caller that logs should wait before it logs more.
bool log_queue_full();

// Logs and ends the process with status 1 once every queued line is written (and, in a
// console window of its own, once the player has read it); nothing else is cleaned up.
[[noreturn]] void log_fatal(std::string_view message);
