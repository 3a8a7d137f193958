/*
 * Gives tests blocking sockets whose reads end at a deadline. A tcp_listener hands each accepted
 * descriptor to a tcp_conn, which owns it and closes it. Reads gather what arrives in `held_`
 * through fill() and cut their result from its front, so bytes beyond one read wait for the next.
 * A silent_address instead never accepts: it occupies its own queue so that later clients get no
 * answer.
 */
#include "support/raw_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Reads errno, so it must come straight after the call that failed.
[[noreturn]] void fail(const char* what)
{
  throw std::system_error(errno, std::generic_category(), what);
}

int poll_ms(clock_type::time_point deadline)
{
  auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
  // A negative timeout would make poll wait for ever. With 0, a passed deadline still lets data
  // that has already arrived be read.
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

// The source is left with -1, so that just one of the two destructors closes the descriptor.
tcp_conn::tcp_conn(tcp_conn&& o) noexcept
  : fd_(std::exchange(o.fd_, -1)), held_(std::move(o.held_)), ended_(o.ended_)
{
}

tcp_conn::~tcp_conn()
{
  if (fd_ >= 0)
    ::close(fd_);
}

// Makes one wait and one receive. False means either the timeout or the end of the stream;
// `ended_` tells them apart.
bool tcp_conn::fill(clock_type::time_point deadline)
{
  if (ended_)
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, poll_ms(deadline)) <= 0)
    return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero is the peer's FIN, a negative value an error such as a reset; both end reading for good.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  held_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> tcp_conn::read_until(std::string_view delim, milliseconds timeout)
{
  // One deadline covers the whole call, however many pieces the data comes in.
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    if (auto at = held_.find(delim); at != std::string::npos) {
      std::string head = held_.substr(0, at + delim.size());
      // What follows the delimiter stays: from "GET /\r\n\r\nabc" a read up to the blank line
      // leaves "abc" for the next one.
      held_.erase(0, at + delim.size());
      return head;
    }
    if (!fill(deadline))
      return std::nullopt;
  }
}

std::optional<std::string> tcp_conn::read_exact(size_t n, milliseconds timeout)
{
  auto deadline = clock_type::now() + timeout;
  // On a timeout the bytes received so far stay in `held_`, so a later call can pick them up.
  while (held_.size() < n)
    if (!fill(deadline))
      return std::nullopt;
  std::string out = held_.substr(0, n);
  held_.erase(0, n);
  return out;
}

void tcp_conn::write(std::string_view bytes)
{
  while (!bytes.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE, which would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0)
      fail("send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void tcp_conn::shutdown_send()
{
  if (::shutdown(fd_, SHUT_WR) < 0)
    fail("shutdown");
}

// Closing with a linger time of zero is what sends the RST. A second call does nothing.
void tcp_conn::reset()
{
  if (fd_ < 0)
    return;
  ::linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing this number again, when it may already belong to another
  // descriptor.
  fd_ = -1;
  ended_ = true;
}

tcp_listener::tcp_listener(options o)
{
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    fail("socket");
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listening: accepted connections inherit it, and the window they announce
  // in the handshake is already the small one.
  if (o.receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof o.receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(o.port);
  socklen_t len = sizeof a;
  // getsockname replaces a requested port 0 with the one the system picked.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, because close may change errno. The destructor does not run for a constructor
    // that throws, so the descriptor is closed here.
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "listen on 127.0.0.1:" + std::to_string(o.port));
  }
  port_ = ntohs(a.sin_port);
}

tcp_listener::~tcp_listener()
{
  ::close(fd_);
}

std::optional<tcp_conn> tcp_listener::accept(milliseconds timeout)
{
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    return std::nullopt;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  return tcp_conn(fd);
}

silent_address::silent_address(const std::string& address, uint16_t port)
{
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Both pointers view the same storage; the family that parses decides which one is filled in.
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    len = sizeof *in4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    throw std::system_error(EINVAL, std::generic_category(), "not an address: " + address);
  }
  listener_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0)
    fail("socket");
  int on = 1;
  // Keeps an IPv6 listener off the IPv4 side, so that the same port remains free there.
  if (ss.ss_family == AF_INET6)
    ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // A backlog of 0 holds one finished handshake; the filler's takes it.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(listener_);
    throw std::system_error(e, std::generic_category(), "listen on " + address + ":" + std::to_string(port));
  }
  port_ = ntohs(ss.ss_family == AF_INET6 ? in6->sin6_port : in4->sin_port);
  filler_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The system completes this handshake without an accept, so the blocking connect returns and the
  // queue is full before the constructor ends.
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(listener_);
    if (filler_ >= 0)
      ::close(filler_);
    throw std::system_error(e, std::generic_category(), "fill the queue of " + address);
  }
}

silent_address::~silent_address()
{
  ::close(filler_);
  ::close(listener_);
}
