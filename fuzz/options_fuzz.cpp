// The command line and the duration syntax. A rendered duration parses back to itself.

#include "base/duration.hpp"
#include "base/flags.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Tries the same bytes as duration text, as a raw nanosecond count and as arguments to a flag set.
// The three checks are independent. Refused input is fine; a broken rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string input(reinterpret_cast<const char*>(data), size);

  if (auto d = parse_duration(input)) {
    auto back = parse_duration(format_duration(*d));
    if (!back || *back != *d)
      std::abort();
  }
  if (size >= 8) {
    int64_t raw;
    // Copied because data need not be aligned for an int64_t; negative and extreme counts must
    // round-trip too.
    std::memcpy(&raw, data, 8);
    std::chrono::nanoseconds d(raw);
    auto back = parse_duration(format_duration(d));
    if (!back || *back != d)
      std::abort();
  }

  // Arguments separated by NUL bytes.
  std::vector<std::string> words;
  size_t start = 0;
  // One step past the end closes the last word: "a", NUL, "b" gives two words, and empty input
  // gives one empty word.
  for (size_t i = 0; i <= input.size(); ++i)
    if (i == input.size() || input[i] == '\0') {
      words.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  // These view into words, which must not change while args is in use.
  std::vector<std::string_view> args(words.begin(), words.end());
  std::string url, listen;
  std::chrono::nanoseconds idle{};
  flag_set flags;
  flags.add_string("url", &url, "wss://bridge.ostreva.vn/brisalto", "bridge server WebSocket URL");
  flags.add_string("listen", &listen, "127.0.0.1:8192", "local UDP address the game connects to");
  flags.add_duration("idle", &idle, std::chrono::seconds(90), "close a session after this long without traffic");
  std::string diag;
  auto status = flags.parse(args, "bridge", diag);
  // No status passes; any other must be 0 or 2 and come with the usage text.
  if (status && *status != 0 && *status != 2)
    std::abort();
  if (status && diag.find("Usage of bridge:\n") == std::string::npos)
    std::abort();
  return 0;
}
