#pragma once

#include <string>
#include <string_view>

// s between double quotes, written the way Go's strconv.Quote (and so its %q) writes it, so
// that values in our messages read exactly like those of the Go tools the users know: printable
// UTF-8 kept as is, everything else (controls, invisible formatting characters, bytes that
// are not UTF-8) as a backslash escape.
std::string quote(std::string_view s);

// s for the console as it stands, without quotes: printable ASCII as it is, every other
// character (controls, bidi overrides, C1 controls, anything beyond ASCII) and every byte
// that is not UTF-8 as the escape quote writes for it. For peer text set inside our own
// words, where a quote would add marks the text did not have.
std::string escape_to_ascii(std::string_view s);
