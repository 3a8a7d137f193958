#pragma once

#include <cstddef>
#include <string_view>

// The standard streams as the player sees them: a console window, a pipe or a file.

// A Windows 7 console refuses a single write of more than about 64 KB; pieces of this size
// pass everywhere. A piece ends at a line's end where one does, so lines stay whole.
inline constexpr size_t console_piece_bytes = 16 * 1024;

// Writes all of `text` to a standard stream (1 or 2), unbuffered, in pieces. An
// interrupted write is made again, and a stream that is not ready (a non-blocking pipe
// inherited from the parent, full for now) is waited for: nothing is dropped while the
// stream can still take it. On Windows a console gets the text as UTF-16, so that the
// console's own code page cannot garble it; a pipe or a file gets the UTF-8 bytes.
void write_stream(int fd, std::string_view text);

// The length of the next piece of `text`: at most console_piece_bytes, ending after a
// line feed where one lies within them, and never inside a UTF-8 character.
size_t next_piece(std::string_view text);

// On Windows, when the console belongs to this process alone and has a window (a
// double-clicked .exe or a shortcut, whose window closes the moment it exits), waits until
// the player presses Enter, so that a failed start can be read. Anywhere else (a console
// shared with a shell, a pipe, a console without a window that a launcher or a scheduled
// task made, where no one could press Enter) it returns at once.
void hold_own_console();

// On Windows, when the console is the program's own window, names the window after the
// product instead of the .exe's path; anywhere else it changes nothing.
void title_own_console();
