#pragma once

#include <string>
#include <string_view>

// s between double quotes, written the way Go's strconv.Quote (and so its %q) writes it, so
// that values in our messages read exactly like those of the Go tools the users know: printable
// UTF-8 kept as is, everything else (controls, invisible formatting characters, bytes that
// are not UTF-8) as a backslash escape.
std::string quote(std::string_view s);
