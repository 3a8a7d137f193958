/*
 * Encodes bytes as base64 text with one OpenSSL call.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

std::string base64(const uint8_t* p, size_t n)
{
  // For n = 4: 4 * 2 + 1 = 9 bytes.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  // Drops the NUL, which len does not count.
  out.resize(static_cast<size_t>(len));
  return out;
}
