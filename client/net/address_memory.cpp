/*
 * Keeps one address per host name in a small vector, oldest win first, with lookups and changes
 * made under one mutex.
 */
#include "net/address_memory.hpp"

#include <algorithm>

namespace ws {

std::optional<boost::asio::ip::address> address_memory::winner(const std::string& host) const
{
  std::lock_guard lock(mu_);
  for (const auto& [name, a] : entries_)
    if (name == host)
      return a;
  return std::nullopt;
}

void address_memory::remember(const std::string& host, const boost::asio::ip::address& a)
{
  std::lock_guard lock(mu_);
  // Erasing first keeps names unique and moves a repeat winner to the back; with 16 entries held,
  // it evicts no other name.
  std::erase_if(entries_, [&](const auto& e) { return e.first == host; });
  if (entries_.size() >= capacity)
    entries_.erase(entries_.begin());
  entries_.emplace_back(host, a);
}

void address_memory::forget(const std::string& host, const boost::asio::ip::address& a)
{
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == host && e.second == a; });
}

address_memory& address_memory::program()
{
  // Built on the first call, which C++ makes thread-safe.
  static address_memory memory;
  return memory;
}

}  // namespace ws
