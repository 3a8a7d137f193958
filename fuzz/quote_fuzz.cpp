// Peer and client text as the console shows it: quote and escape_to_ascii on any bytes,
// and the client address text for any address. The first byte picks what the rest is.

#include "base/quote.hpp"
#include "relay/addr_text.hpp"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace asio = boost::asio;

namespace {

// Printable ASCII only: the console shows it as it is.
void check_console(std::string_view s)
{
  for (unsigned char c : s)
    if (c < ' ' || c > '~')
      std::abort();
}

void text(std::string_view s)
{
  std::string q = quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"')
    std::abort();
  std::string a = escape_to_ascii(s);
  check_console(a);
  // Printable ASCII passes as it is, so text without anything else is its own escape.
  bool plain = true;
  for (unsigned char c : s)
    plain = plain && c >= ' ' && c <= '~';
  if (plain != (a == s))
    std::abort();
}

// After a byte whose low bit picks IPv6: 16 bytes of address (IPv4 takes the first 4),
// 2 of port and 4 of scope, zeros where the input runs out.
void address(std::string_view s)
{
  uint8_t raw[23] = {};
  std::memcpy(raw, s.data(), std::min(s.size(), sizeof raw));
  const uint8_t* p = raw + 17;
  asio::ip::address addr;
  if (raw[0] & 1) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), raw + 1, 16);
    uint32_t scope;
    std::memcpy(&scope, raw + 19, sizeof scope);
    addr = asio::ip::address_v6(b, scope % 4);  // small indexes: no zone, or a real interface
  } else {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), raw + 1, 4);
    addr = asio::ip::address_v4(b);
  }
  auto port = static_cast<uint16_t>(p[0] << 8 | p[1]);
  std::string t = client_addr_text(asio::ip::udp::endpoint(addr, port));
  check_console(t);
  if (!t.ends_with(":" + std::to_string(port)))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    address(rest);
  else
    text(rest);
  return 0;
}
