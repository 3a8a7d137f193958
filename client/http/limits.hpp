#pragma once

#include <chrono>
#include <cstddef>

// Bounds on what one HTTP answer may make us read, whatever the server or proxy sends.
namespace ws {

// Every head our bridge or a proxy sends is a few hundred bytes; this leaves room for
// long cookies and proxy banners (interim answers included), and no more.
inline constexpr size_t answer_head_limit = 64 * 1024;

// A refused answer's body is read a little, so that the server sees an orderly end and a
// proxy's page does not reset the connection under it; no more than this, for no longer.
inline constexpr size_t refused_body_limit = 1024;
inline constexpr std::chrono::seconds refused_body_time{3};

// Chunk-size lines, extensions and trailers around those body bytes: more than this of
// framing for 1,024 bytes of body is no server worth waiting for.
inline constexpr size_t refused_framing_limit = 4 * 1024;

}  // namespace ws
