/*
 * Writes and checks the benchmark's datagrams and supplies the clock that stamps them.
 * fill_probe() and read_probe() share one byte layout and one constant pattern, so a change to
 * either function must be mirrored in the other.
 */
#include "probe.hpp"

#include <array>
#include <cstring>
#include <ctime>

namespace {

// Byte i of every datagram past its head.
constexpr std::array<uint8_t, max_probe_size> pattern = [] {
  // Values wrap at 256: byte 36 is 255 and byte 37 is 6.
  std::array<uint8_t, max_probe_size> p{};
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}();

}  // namespace

uint64_t now_ns()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// `h.size` must also not exceed max_probe_size, the pattern's length; below the head's size the
// last subtraction would wrap to a huge count.
void fill_probe(uint8_t* out, const probe_head& h)
{
  std::memcpy(out, &h.seq, 8);
  std::memcpy(out + 8, &h.sent_ns, 8);
  std::memcpy(out + 16, &h.client, 4);
  std::memcpy(out + 20, &h.size, 4);
  std::memcpy(out + probe_head_size, pattern.data() + probe_head_size, h.size - probe_head_size);
}

// The length check comes first, keeping the reads and the comparison in bounds. `h` may be
// overwritten even when the result is false.
bool read_probe(const uint8_t* p, size_t n, probe_head& h)
{
  if (n < probe_head_size || n > max_probe_size)
    return false;
  std::memcpy(&h.seq, p, 8);
  std::memcpy(&h.sent_ns, p + 8, 8);
  std::memcpy(&h.client, p + 16, 4);
  std::memcpy(&h.size, p + 20, 4);
  return h.size == n &&
         std::memcmp(p + probe_head_size, pattern.data() + probe_head_size, n - probe_head_size) == 0;
}
