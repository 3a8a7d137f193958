#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A game client: a UDP socket of its own on a loopback address and a free port, so that
// every peer is a different client to the program.
class udp_peer {
public:
  struct datagram {
    std::vector<uint8_t> data;
    uint16_t from_port = 0;
  };

  // `address` is "127.0.0.1" or "::1". Throws std::system_error when no socket can be had.
  explicit udp_peer(std::string_view address = "127.0.0.1");
  udp_peer(const udp_peer&) = delete;
  udp_peer& operator=(const udp_peer&) = delete;
  ~udp_peer();

  uint16_t port() const { return port_; }

  // To `port` on the peer's own loopback address.
  void send(uint16_t port, std::span<const uint8_t> data);
  void send(uint16_t port, std::string_view text);

  std::optional<datagram> receive(std::chrono::milliseconds timeout);

private:
  int fd_ = -1;
  bool v6_ = false;
  uint16_t port_ = 0;
};

inline std::vector<uint8_t> bytes_of(std::string_view text)
{
  return {text.begin(), text.end()};
}
