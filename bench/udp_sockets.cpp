/*
 * Makes the generators' UDP sockets, non-blocking and connected to the target, so that plain send
 * and recv deal with that peer alone.
 */
#include "udp_sockets.hpp"

int client_socket(const sockaddr_in& target, bool large_buffer)
{
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (large_buffer) {
    int bytes = 4 << 20;  // the system caps it at net.core.rmem_max
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // The port stays 0, so the system picks a free one; the source address is the target's own,
  // which must therefore be local to this machine.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = target.sin_addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
