// The direct UDP baseline: every datagram straight back to its sender, nothing else. No
// relay, no WebSocket: what the path costs without either.
//
//   udp_echo [--lifetime SECONDS]
//
// It listens on a free port of 127.0.0.1, prints "port N", and ends by itself after its
// lifetime (by default 15 minutes).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Datagrams taken and given back per system call.
constexpr unsigned batch = 64;
// The wait for datagrams wakes this often to look at the clock.
constexpr int wake_ms = 200;

}  // namespace

int main(int argc, char** argv)
{
  long lifetime = 900;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--lifetime" && i + 1 < argc) {
      lifetime = std::stol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: udp_echo [--lifetime SECONDS]\n");
      return 2;
    }
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  timeval wake{0, wake_ms * 1000};
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) {
    std::fprintf(stderr, "udp_echo: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(ntohs(at.sin_port)));
  std::fflush(stdout);

  static std::array<std::array<char, 65536>, batch> data;
  std::array<iovec, batch> iov;
  std::array<sockaddr_in, batch> from;
  std::array<mmsghdr, batch> msgs;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  while (std::chrono::steady_clock::now() < end) {
    for (unsigned i = 0; i < batch; ++i) {
      iov[i] = {data[i].data(), data[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = ::recvmmsg(fd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
    if (n <= 0)
      continue;
    for (int i = 0; i < n; ++i)
      iov[static_cast<size_t>(i)].iov_len = msgs[static_cast<size_t>(i)].msg_len;
    ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
  }
  return 0;
}
