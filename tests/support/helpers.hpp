#pragma once

// Small helpers the test files share: the log lines the program writes, test data, times
// in seconds, placeholders in a table's texts, and how a table's row is shown. Header only,
// so that unit and end-to-end tests alike may use it.

#include "support/udp_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using bytes = std::vector<uint8_t>;

// Expected failures as values: `auto [ec, n] = co_await op(..., with_error)`.
inline constexpr auto with_error = boost::asio::as_tuple(boost::asio::use_awaitable);

// The program's log message for a session it opened for `client` ("127.0.0.1:PORT").
inline std::string connected(std::string_view client)
{
  return "Da ket noi server (" + std::string(client) + ")";
}

inline std::string connected(const udp_peer& game)
{
  return connected("127.0.0.1:" + std::to_string(game.port()));
}

// The start of every log message for a failed dial, and of those for a dial whose request
// got no answer it could read.
inline const std::string dial_failed = "Khong ket noi duoc server: failed to WebSocket dial: ";
inline const std::string request_failed = dial_failed + "failed to send handshake request: ";

// Bytes that differ from one position, and one seed, to the next. Callers rely on nothing
// more: not on the values themselves.
inline bytes pattern(size_t size, int seed)
{
  bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>(i * 31 + static_cast<size_t>(seed) * 7);
  return b;
}

inline double seconds(std::chrono::steady_clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

// `text` with every `from` replaced by `to`: how a table's "{port}" and the like are filled.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A failing case is shown by its row's name rather than as a dump of its bytes. gtest finds
// it by argument-dependent lookup, so a file whose rows live in an unnamed namespace says
// `using ::PrintTo;` there.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name;
}
