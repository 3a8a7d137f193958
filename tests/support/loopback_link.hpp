#pragma once

// A WebSocket connection of ours wired over loopback TCP to a raw socket that the test
// drives byte by byte, as the bridge server would.

#include "websocket/conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

using bytes = std::vector<uint8_t>;

bytes to_bytes(std::string_view s);

// A frame as the client sent it, unmasked.
struct sent_frame {
  uint8_t first = 0;  // FIN, RSV and opcode
  bool masked = false;
  bytes payload;
  size_t wire_size = 0;
  uint8_t opcode() const { return first & 0x0f; }
};

// A close frame's status code and reason; 0 and "" when its payload has none.
uint16_t code_of(const sent_frame& f);
std::string reason_of(const sent_frame& f);

// A frame as a server sends it: unmasked unless a key is given.
bytes server_frame(uint8_t first, const bytes& payload, const uint8_t* key = nullptr);
bytes close_frame(uint16_t code, std::string_view reason);

// Waits `d` on the calling coroutine's executor.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
// Waits, up to a generous bound, for a flag another coroutine sets: a loaded machine (or a
// sanitizer build) may take a while, and only the outcome matters here.
boost::asio::awaitable<void> until(const bool& flag);

struct loopback_link {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket peer{io};
  std::unique_ptr<ws::conn> c;

  explicit loopback_link(ws::link_timings t = fast_timings());
  // Ends the peer's side and lets every coroutine still on the connection finish.
  ~loopback_link();

  // Millisecond limits, so that time-outs show within a test.
  static ws::link_timings fast_timings();

  // Runs `body` on the io_context; fails the test when it takes longer than `limit`.
  void run(std::function<boost::asio::awaitable<void>()> body,
           std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  boost::asio::awaitable<void> send(const bytes& b);
  // The next frame from the client; a frame with first == 0xff when the connection ended.
  boost::asio::awaitable<sent_frame> next_frame();
  // True when the client dropped the connection: no further byte, then end of stream.
  boost::asio::awaitable<bool> dropped();
};

}  // namespace test
