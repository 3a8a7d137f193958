#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Standard base64 with padding (RFC 4648 section 4).
std::string base64(const uint8_t* p, size_t n);
