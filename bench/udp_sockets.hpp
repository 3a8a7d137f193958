#pragma once

#include "probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

// What the UDP load generators stand on: a socket per client, each a source port (so a relay
// session) of its own, and the buffers that move a batch of datagrams in one system call.

// Datagrams taken or sent per system call.
inline constexpr size_t batch = 64;
// The loops wait on their sockets this long at most, and look at the clock, their phases
// and their lost datagrams at least this often.
inline constexpr int poll_ms = 5;
inline constexpr uint64_t expiry_scan_ns = 20'000'000;

// Owns a descriptor: closed with it.
class fd_holder {
public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  fd_holder(fd_holder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fd_holder& operator=(fd_holder&& o) noexcept
  {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~fd_holder()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// A socket of its own, so a port of its own, talking to `target` alone. A large receive
// buffer keeps the generator from being where datagrams are dropped. -1 when it cannot be had.
int client_socket(const sockaddr_in& target, bool large_buffer);

// Receive and send areas for one batch.
struct batch_buffers {
  std::array<std::array<uint8_t, max_probe_size>, batch> data;
  std::array<iovec, batch> iov;
  std::array<mmsghdr, batch> msgs;

  batch_buffers()
  {
    for (size_t i = 0; i < batch; ++i) {
      iov[i] = {data[i].data(), data[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};
