// Frame headers and close payloads exactly as they come off the wire.

#include "websocket/close_status.hpp"
#include "websocket/frame.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size >= 2) {
    size_t need = ws::header_size(data[0], data[1]);
    if (need > ws::max_header_size)
      std::abort();
    if (size >= need) {
      ws::frame_header h = ws::decode_header(data);
      auto why = ws::header_violation(h);
      // A control frame that passes is small enough to hold in a fixed buffer.
      if (!why && ws::is_control(h.op) && h.length > ws::max_control_payload)
        std::abort();
      // Encoding a decoded header and decoding it again gives the same header.
      uint8_t again[ws::max_header_size];
      size_t n = ws::encode_header(h, again);
      ws::frame_header back = ws::decode_header(again);
      if (n != ws::header_size(again[0], again[1]) || back.length != h.length || back.op != h.op ||
          back.fin != h.fin || back.masked != h.masked)
        std::abort();
    }
  }
  auto [close, err] = ws::parse_close_payload({data, size});
  if (!err && size >= 2 && ws::encode_close_payload(close) != std::vector<uint8_t>(data, data + size))
    std::abort();
  return 0;
}
