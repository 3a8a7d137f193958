#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address_memory.hpp"
#include "net/host_lookup.hpp"
#include "net/limits.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace ws {

// One TCP connection to the host, tuned as tune_tcp() says, by RFC 8305's rules: the
// addresses are tried as their look-ups answer, the families taking turns; the next
// address starts when the attempt before fails or after `timings.attempt_delay` while it
// goes on; the first to connect wins and the others are closed. The address that won the
// last dial to the same name (`memory`) goes first while the look-up still returns it.
// Fails with the first attempt's failure ("dial tcp <address>: connect: <reason>"), the
// look-up's, or the end of `ctx`.
boost::asio::awaitable<result<std::unique_ptr<transport>>> connect_tcp(
  const context& ctx, const std::string& host, uint16_t port, const dial_timings& timings = {},
  const family_resolver& resolve = system_resolver, address_memory& memory = address_memory::program());

}  // namespace ws
