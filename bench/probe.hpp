#pragma once

#include <cstddef>
#include <cstdint>

// What every benchmark datagram carries, in its first bytes: which client sent it, its
// sequence number, when it left and how long it is. The rest is a fixed pattern, so a
// datagram that comes back cut, joined or altered is told apart from a good one.
struct probe_head {
  uint64_t seq = 0;
  uint64_t sent_ns = 0;  // now_ns() when it was sent
  uint32_t client = 0;
  uint32_t size = 0;
};

inline constexpr size_t probe_head_size = 24;
// The largest datagram the benchmark sends.
inline constexpr size_t max_probe_size = 2048;

// Nanoseconds on the monotonic clock; the same clock in every process on the machine.
uint64_t now_ns();

// Writes a datagram of `h.size` bytes (at least probe_head_size) into `out`.
void fill_probe(uint8_t* out, const probe_head& h);

// Reads a datagram of `n` bytes; false when it is not one fill_probe() wrote.
bool read_probe(const uint8_t* p, size_t n, probe_head& h);
