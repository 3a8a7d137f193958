#include "relay/addr_text.hpp"
#include "relay/session.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace asio = boost::asio;
using asio::ip::udp;

TEST(ClientAddrText, RendersEachAddressKind)
{
  struct sample {
    const char* address;
    unsigned short port;
    const char* text;
  };
  const sample cases[] = {
      {"127.0.0.1", 40000, "127.0.0.1:40000"},
      {"10.1.2.3", 0, "10.1.2.3:0"},
      {"::ffff:192.168.1.9", 5000, "192.168.1.9:5000"},  // IPv4 carried in IPv6 form
      {"::1", 8192, "[::1]:8192"},
      {"2001:db8:0:0:1:0:0:1", 1, "[2001:db8::1:0:0:1]:1"},  // first of equal zero runs
      {"2001:db8:0:1:1:1:1:1", 2, "[2001:db8:0:1:1:1:1:1]:2"},  // a lone zero group stays
      {"2001:0DB8:0000:0000:0000:0000:0002:0001", 3, "[2001:db8::2:1]:3"},
      {"::", 4, "[::]:4"},
      {"fe80:0:0:1:0:0:0:0", 5, "[fe80:0:0:1::]:5"},  // the longest run wins
      {"::102:304", 6, "[::102:304]:6"},           // not written as an embedded IPv4 address
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_addr_text(udp::endpoint(asio::ip::make_address(c.address), c.port)), c.text) << c.address;
}

TEST(ClientAddrText, ZoneGoesInsideTheBrackets)
{
  auto v6 = asio::ip::make_address_v6("fe80::1");
  v6.scope_id(1);  // the loopback interface on Linux
  std::string text = client_addr_text(udp::endpoint(v6, 9));
  EXPECT_EQ(text.rfind("[fe80::1%", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "]:9") << text;
  EXPECT_GT(text.size(), std::string("[fe80::1%]:9").size());
}

// The session table keys clients by address rather than by this text: two datagrams
// share a session exactly when their addresses' texts are equal.
TEST(SessionKey, EqualExactlyWhenTheTextsAreEqual)
{
  auto with_zone = [](const char* a, unsigned long zone) {
    auto v6 = asio::ip::make_address_v6(a);
    v6.scope_id(zone);
    return asio::ip::address(v6);
  };
  const std::vector<udp::endpoint> clients{
      {asio::ip::make_address("192.168.1.9"), 5000},
      {asio::ip::make_address("::ffff:192.168.1.9"), 5000},  // the same client in IPv6 form
      {asio::ip::make_address("192.168.1.9"), 5001},
      {asio::ip::make_address("::ffff:192.168.1.10"), 5000},
      {asio::ip::make_address("::c0a8:109"), 5000},  // IPv4-compatible: another address
      {asio::ip::make_address("::1"), 5000},
      {with_zone("fe80::1", 1), 5000},
      {with_zone("fe80::1", 2), 5000},
      {asio::ip::make_address("fe80::1"), 5000},
  };
  for (const auto& a : clients)
    for (const auto& b : clients)
      EXPECT_EQ(session_key(a) == session_key(b), client_addr_text(a) == client_addr_text(b))
          << client_addr_text(a) << " and " << client_addr_text(b);
  EXPECT_EQ(std::hash<udp::endpoint>()(session_key(clients[0])), std::hash<udp::endpoint>()(session_key(clients[1])));
}
