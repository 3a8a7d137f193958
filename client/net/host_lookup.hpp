#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/wake_up.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ws {

// One family's answer from a resolver: its addresses, or, when there are none, why.
struct family_answer {
  std::vector<boost::asio::ip::address> found;
  bool no_such_host = false;  // the name has no address of this family
  std::string failure;        // otherwise, the resolver's words for what went wrong
};

// Asks for one family's addresses of a host (v6: IPv6, else IPv4), blocking until the
// answer comes. The system's resolver is the one a dial uses; tests give their own.
using family_resolver = std::function<family_answer(const std::string& host, bool v6)>;
family_answer system_resolver(const std::string& host, bool v6);

// The addresses of a host as they come. The IPv6 and the IPv4 look-ups are asked at once,
// each on a thread of its own (a look-up cannot be interrupted), so that a family whose
// answer is slow or never comes (a router that drops AAAA queries) holds up neither the
// other family nor the dial, which connects as soon as an address is in. An address
// literal is answered at once. Everything but the threads runs on the io_context's thread.
class host_lookup {
public:
  // Starts both look-ups; `on_answer` is woken as each answer comes in.
  host_lookup(const boost::asio::any_io_executor& ex, std::string host, wake_up& on_answer,
              const family_resolver& resolve = system_resolver);
  host_lookup(const host_lookup&) = delete;
  host_lookup& operator=(const host_lookup&) = delete;
  // An answer still on its way then lands nowhere.
  ~host_lookup();

  // Addresses of the family answered and not yet taken, in the resolver's order.
  std::deque<boost::asio::ip::address>& addresses(bool v6);
  // When the family's answer came; none while it is awaited.
  std::optional<std::chrono::steady_clock::time_point> answered(bool v6) const;
  bool done() const { return answered(true) && answered(false); }

  // Once done without an address: "lookup <host>: no such host" when neither family has
  // one, else the resolver's own words for what went wrong.
  error failure() const;

private:
  struct state;

  std::string host_;
  std::shared_ptr<state> state_;
};

// One address of the host, for a proxy that is handed addresses rather than names: its
// first IPv4 address (a proxy's network is more likely to reach it), else its first
// IPv6 one. Fails with the look-up's failure or the end of `ctx`.
boost::asio::awaitable<result<boost::asio::ip::address>> look_up_one(const context& ctx, const std::string& host,
                                                                     const family_resolver& resolve = system_resolver);

}  // namespace ws
