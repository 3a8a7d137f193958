/*
 * Finds an unused loopback port by letting the kernel choose one at bind and reading it back with
 * getsockname, separately for UDP and TCP, whose port spaces are independent.
 */
#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

uint16_t free_port(int type)
{
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "socket");
  // Zeroed, so the port stays 0, which asks the kernel to choose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

uint16_t free_udp_port()
{
  return free_port(SOCK_DGRAM);
}

uint16_t free_tcp_port()
{
  return free_port(SOCK_STREAM);
}
