#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Go's time.ParseDuration: an optional sign, then number-unit pairs such as "1h30m", "1.5s",
// "300ms" or "10µs", or a lone "0". Durations are written as Go writes them so that users can
// carry their values over from the Go tools unchanged. nullopt for anything else, and for
// totals that do not fit in 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s);

// Go's Duration.String: "0s", "1.5ms", "1m30s", "2h0m0s". parse_duration reads every result
// back to the same value.
std::string format_duration(std::chrono::nanoseconds d);
