/*
 * Turns a UDP endpoint into text. client_addr_text first unwraps an IPv4-mapped address, then
 * picks a path: IPv4 is written digit by digit into a stack buffer, while IPv6 goes through
 * ipv6_text, with zone_text adding the interface when the scope is non-zero. No state is kept
 * between calls.
 */
#include "relay/addr_text.hpp"

#include <cstdio>

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#else
#include <net/if.h>
#endif

std::string ipv6_text(const std::array<uint8_t, 16>& b)
{
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  int best = -1, best_len = 1;  // a single zero group is not shortened
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0)
      ++j;
    // Strictly longer, so the first of equal runs stays: 1:0:0:2:0:0:3:4 keeps best = 1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }

  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's ++i takes the last step past the run: for 2001:db8:0:0:0:0:0:1, i goes from 2
      // to 6, then 7, giving 2001:db8::1.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':')
      out += ':';
    std::snprintf(hex, sizeof hex, "%x", g[i]);
    out += hex;
  }
  return out;
}

// Falls back to the bare number when the system gives no name for the index.
static std::string zone_text(unsigned long scope)
{
  char name[64] = {};
#ifdef _WIN32
  NET_LUID luid;
  if (ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(scope), &luid) == NO_ERROR &&
      ConvertInterfaceLuidToNameA(&luid, name, sizeof name) == NO_ERROR)
    return name;
#else
  if (if_indextoname(static_cast<unsigned>(scope), name))
    return name;
#endif
  return std::to_string(scope);
}

namespace {

// Decimal digits of `v` at `out`; returns the end. The receive loop formats an address
// for every datagram, so this stays away from the locale-aware printers.
char* put_decimal(char* out, unsigned v)
{
  // Ten digits hold the largest 32-bit value; they come out lowest first, hence the reversed copy.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0)
    *out++ = digits[--n];
  return out;
}

std::string ipv4_port_text(const boost::asio::ip::address_v4& a, unsigned short port)
{
  char text[sizeof "255.255.255.255:65535"];
  char* p = text;
  auto b = a.to_bytes();
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0)
      *p++ = '.';
    p = put_decimal(p, b[i]);
  }
  *p++ = ':';
  p = put_decimal(p, port);
  return std::string(text, p);
}

}  // namespace

std::string client_addr_text(const boost::asio::ip::udp::endpoint& ep)
{
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4())
    return ipv4_port_text(a.to_v4(), ep.port());

  auto v6 = a.to_v6();
  std::string text = "[" + ipv6_text(v6.to_bytes());
  if (v6.scope_id() != 0)
    text += "%" + zone_text(v6.scope_id());
  return text + "]:" + std::to_string(ep.port());
}
