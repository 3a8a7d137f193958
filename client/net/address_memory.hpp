#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ws {

// The address whose connection last won a dial to each host name. The next dial to the
// name tries it first, for as long as the name's look-up still returns it (RFC 8305,
// section 4, allows such history): a name whose first address drops handshakes costs
// that address's wait once, not once per session. A failed attempt on it forgets it.
// Names are few (the bridge's, a proxy's, a redirect's); past `capacity` the one used
// longest ago goes.
class address_memory {
public:
  static constexpr size_t capacity = 16;

  std::optional<boost::asio::ip::address> winner(const std::string& host) const;
  void remember(const std::string& host, const boost::asio::ip::address& a);
  // Forgets the name's address if it is `a`: another may have won since.
  void forget(const std::string& host, const boost::asio::ip::address& a);

  // The memory every dial of the program shares.
  static address_memory& program();

private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, boost::asio::ip::address>> entries_;  // the latest last
};

}  // namespace ws
