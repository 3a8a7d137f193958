/*
 * A blocking UDP socket for tests, over IPv4 or IPv6 loopback. The constructor binds it and
 * records the port the kernel chose; send() and receive() then use that one socket, so replies to
 * a sent datagram come back to the same peer. The family is fixed at construction and decides
 * which address structure is filled in.
 */
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

[[noreturn]] void fail(const char* what)
{
  throw std::system_error(errno, std::generic_category(), what);
}

// Room for a few hundred datagrams in flight: the tests send bursts faster than they read.
constexpr int receive_buffer_bytes = 4 << 20;

}  // namespace

// A colon appears in IPv6 text and not in IPv4 text, so "::1" selects IPv6.
udp_peer::udp_peer(std::string_view address) : v6_(address.find(':') != std::string_view::npos)
{
  fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    fail("socket");
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);

  sockaddr_storage ss{};
  socklen_t len;
  std::string host(address);
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // The port in the zeroed structure is still 0, which asks the kernel for a free one;
  // getsockname() then tells which.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Closed by hand because the destructor does not run when a constructor throws. errno is saved
    // around it, as close() may change the value fail() reports.
    int e = errno;
    ::close(fd_);
    errno = e;
    fail("bind");
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

udp_peer::~udp_peer()
{
  ::close(fd_);
}

void udp_peer::send(uint16_t port, std::span<const uint8_t> data)
{
  sockaddr_storage ss{};
  socklen_t len;
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) !=
      static_cast<ssize_t>(data.size()))
    fail("sendto");
}

void udp_peer::send(uint16_t port, std::string_view text)
{
  // The explicit span picks the other overload, which does the sending.
  send(port, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<udp_peer::datagram> udp_peer::receive(std::chrono::milliseconds timeout)
{
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a failed poll both give no datagram. A negative timeout waits without limit.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    return std::nullopt;
  datagram d;
  // Larger than any UDP payload (65507 bytes over IPv4), so nothing is cut off.
  d.data.resize(65536);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0)
    return std::nullopt;  // an ICMP report of an earlier send: no datagram
  // An empty datagram gives n = 0 and is returned with empty data, distinct from no datagram.
  d.data.resize(static_cast<size_t>(n));
  d.from_port = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
  return d;
}
