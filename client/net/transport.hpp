#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <string_view>
#include <tuple>

// The byte stream under a WebSocket connection: a TCP socket, with TLS over it for wss.
namespace ws {

class tls_stream;

using io_result = std::tuple<boost::system::error_code, size_t>;

// No-delay (a datagram's frame must leave at once, not wait for the previous one's
// acknowledgement), and keep-alive as net/limits.hpp says.
void tune_tcp(boost::asio::ip::tcp::socket& s);

class transport {
public:
  explicit transport(boost::asio::ip::tcp::socket sock);
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  boost::asio::ip::tcp::socket& socket() { return sock_; }
  boost::asio::any_io_executor executor() { return sock_.get_executor(); }

  // From now on every byte goes through TLS; the handshake itself is the dialler's. A
  // second call puts TLS inside the first (to the bridge through a TLS proxy).
  tls_stream& use_tls(SSL_CTX* tls);

  boost::asio::awaitable<io_result> read_some(boost::asio::mutable_buffer b);
  // Bytes the transport has taken from the socket already (TLS records read ahead),
  // without waiting; none for a plain socket, whose bytes only read_some() takes.
  io_result read_now(boost::asio::mutable_buffer b);
  // Writes `head` then `body` and returns once both are with the system.
  boost::asio::awaitable<io_result> write(boost::asio::const_buffer head, boost::asio::const_buffer body);
  // Hands the system as much of `head` then `body` as it takes now, without waiting; how
  // much that was. What is left goes to write() next.
  io_result write_now(boost::asio::const_buffer head, boost::asio::const_buffer body);

  // Drops the connection without a word; pending operations fail.
  void close();
  bool is_open() const { return sock_.is_open(); }

private:
  boost::asio::ip::tcp::socket sock_;
  std::unique_ptr<tls_stream> tls_;
};

// Writes all of `bytes` within `ctx`.
boost::asio::awaitable<error> write_all(const context& ctx, transport& t, std::string_view bytes);

// Closes `t` when `ctx` ends, for as long as the subscription lives: whatever waits on
// the connection then fails at once instead of outliving its deadline.
[[nodiscard]] context::subscription close_on_end(const context& ctx, transport& t);

}  // namespace ws
