#include "relay/game_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

bool would_block(const error_code& ec)
{
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

#ifndef _WIN32

// One buffer, a slice of it per datagram: the system fills only the pages the datagrams
// reach, so the 4 MiB cost memory only as far as bursts of large datagrams use them.
struct game_socket::batch {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[max_batch * max_datagram]};
  mmsghdr headers[max_batch];
  iovec slices[max_batch];
  sockaddr_storage senders[max_batch];

  batch()
  {
    for (size_t i = 0; i < max_batch; ++i)
      slices[i] = {bytes.get() + i * max_datagram, max_datagram};
  }

  void prepare()
  {
    for (size_t i = 0; i < max_batch; ++i) {
      std::memset(&headers[i], 0, sizeof headers[i]);
      headers[i].msg_hdr.msg_name = &senders[i];
      headers[i].msg_hdr.msg_namelen = sizeof senders[i];
      headers[i].msg_hdr.msg_iov = &slices[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

game_socket::game_socket(udp::socket& s) : sock_(s), in_(std::make_unique<batch>())
{
  taken_.reserve(max_batch);
}

game_socket::~game_socket() = default;

asio::awaitable<std::tuple<error_code, std::span<const game_socket::datagram>>> game_socket::receive()
{
  // After a batch that emptied the socket, looking again at once would mostly find
  // nothing: a whole system call per wake-up, on the one-client path. Waiting costs no
  // datagram: Asio re-arms the socket in epoll for the wait, and epoll then reports at
  // once what came in meanwhile.
  if (drained_) {
    drained_ = false;
    auto [wec] = co_await sock_.async_wait(udp::socket::wait_read, with_error);
    if (wec)
      co_return std::tuple{wec, std::span<const datagram>()};
  }
  for (;;) {
    in_->prepare();
    int n = ::recvmmsg(sock_.native_handle(), in_->headers, max_batch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      taken_.clear();
      for (int i = 0; i < n; ++i) {
        const msghdr& h = in_->headers[i].msg_hdr;
        udp::endpoint from;
        // A UDP sender's address is an IPv4 or IPv6 one; anything else has no client.
        if (h.msg_namelen == 0 || h.msg_namelen > from.capacity())
          continue;
        std::memcpy(from.data(), h.msg_name, h.msg_namelen);
        from.resize(h.msg_namelen);
        taken_.push_back({from, {in_->bytes.get() + static_cast<size_t>(i) * max_datagram, in_->headers[i].msg_len}});
      }
      drained_ = static_cast<size_t>(n) < max_batch;
      if (!taken_.empty())
        co_return std::tuple{error_code{}, std::span<const datagram>(taken_)};
      continue;
    }
    error_code ec(errno, asio::error::get_system_category());
    if (ec == asio::error::interrupted)
      continue;
    if (!would_block(ec))
      co_return std::tuple{ec, std::span<const datagram>()};
    // Only now does the loop wait: the socket is empty.
    auto [wec] = co_await sock_.async_wait(udp::socket::wait_read, with_error);
    if (wec)
      co_return std::tuple{wec, std::span<const datagram>()};
  }
}

asio::awaitable<void> game_socket::send(const udp::endpoint& to, std::span<const std::vector<uint8_t>> payloads)
{
  mmsghdr headers[max_batch];
  iovec slices[max_batch];
  size_t at = 0;
  while (at < payloads.size()) {
    size_t count = std::min(max_batch, payloads.size() - at);
    for (size_t i = 0; i < count; ++i) {
      const auto& p = payloads[at + i];
      slices[i] = {const_cast<uint8_t*>(p.data()), p.size()};
      std::memset(&headers[i], 0, sizeof headers[i]);
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      headers[i].msg_hdr.msg_iov = &slices[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(sock_.native_handle(), headers, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    error_code ec(errno, asio::error::get_system_category());
    if (ec == asio::error::interrupted)
      continue;
    if (would_block(ec)) {
      auto [wec] = co_await sock_.async_wait(udp::socket::wait_write, with_error);
      if (!wec)
        continue;
    }
    ++at;  // that datagram is lost; the rest still go
  }
}

#else

// Windows has no recvmmsg: one datagram at a time, behind the same interface.
struct game_socket::batch {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(max_datagram);
};

game_socket::game_socket(udp::socket& s) : sock_(s), in_(std::make_unique<batch>())
{
  taken_.reserve(1);
}

game_socket::~game_socket() = default;

asio::awaitable<std::tuple<error_code, std::span<const game_socket::datagram>>> game_socket::receive()
{
  udp::endpoint from;
  error_code ec;
  size_t n = sock_.receive_from(asio::buffer(in_->bytes), from, 0, ec);
  if (would_block(ec))
    std::tie(ec, n) = co_await sock_.async_receive_from(asio::buffer(in_->bytes), from, with_error);
  taken_.clear();
  if (ec)
    co_return std::tuple{ec, std::span<const datagram>()};
  taken_.push_back({from, {in_->bytes.data(), n}});
  co_return std::tuple{error_code{}, std::span<const datagram>(taken_)};
}

asio::awaitable<void> game_socket::send(const udp::endpoint& to, std::span<const std::vector<uint8_t>> payloads)
{
  for (const auto& p : payloads) {
    error_code ec;
    sock_.send_to(asio::buffer(p), to, 0, ec);
    if (would_block(ec))
      co_await sock_.async_send_to(asio::buffer(p), to, with_error);
  }
}

#endif
