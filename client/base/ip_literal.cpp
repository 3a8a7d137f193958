#include "base/ip_literal.hpp"

#include <string>

std::optional<boost::asio::ip::address> ip_literal(std::string_view text)
{
  boost::system::error_code ec;
  std::string s(text);
  auto a = boost::asio::ip::make_address(s, ec);
  if (ec)
    return std::nullopt;
  // Linux takes an IPv4 address only in its one written form: four decimal parts of at
  // most 255, without leading zeros, which is the form the address prints in.
  if (a.is_v4() && a.to_string() != s)
    return std::nullopt;
  return a;
}
