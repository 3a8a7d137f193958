#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <tuple>

// TLS over a connected TCP socket, with OpenSSL reading and writing the socket itself and
// the event loop only telling it when the socket is ready. An idle connection holds no
// buffers: OpenSSL drops its record buffers between records, where a pair of memory BIOs
// would keep four 17 KiB buffers for as long as the session lives.
//
// One read and one write may be under way at once, as on the socket itself. Closing the
// socket ends both; after that OpenSSL never touches the descriptor again.
//
// A stream may also run inside another one (TLS to the bridge through a TLS connection to
// a proxy): its records then go through the carrier's OpenSSL rather than the socket, and
// it still waits on the one socket under both.
namespace ws {

class tls_stream {
public:
  using result = std::tuple<boost::system::error_code, size_t>;

  // The socket must stay open while handshake, read or write is in progress. With a
  // carrier, the records go through it, and it lives as long as this stream.
  tls_stream(boost::asio::ip::tcp::socket& sock, SSL_CTX* ctx, std::unique_ptr<tls_stream> carrier = nullptr);
  tls_stream(const tls_stream&) = delete;
  tls_stream& operator=(const tls_stream&) = delete;
  ~tls_stream();

  SSL* native_handle() { return ssl_; }

  boost::asio::awaitable<boost::system::error_code> handshake();
  boost::asio::awaitable<result> read_some(boost::asio::mutable_buffer b);
  // What OpenSSL has read ahead already, without waiting. When it holds nothing (nor the
  // carrier) the socket is not tried; when it holds part of a record, the socket is read
  // once for the rest, and no bytes come back if the rest is still on its way.
  result read_now(boost::asio::mutable_buffer b);
  // Returns once all of `b` is with the system.
  boost::asio::awaitable<result> write(boost::asio::const_buffer b);
  // As much of `b` as goes out now, without waiting. What is left must be passed to
  // write() next, unchanged: OpenSSL may hold a record of it already.
  result write_now(boost::asio::const_buffer b);

private:
  // After an OpenSSL call that did not succeed: the failure, or none once the socket is
  // ready for the call to be made again.
  boost::asio::awaitable<boost::system::error_code> settle(int ret);
  boost::system::error_code outcome(int ret, boost::asio::socket_base::wait_type& wait);
  // Before each OpenSSL call: nothing left of an earlier one's failure.
  void before_call();
#ifdef _WIN32
  // Returns once Windows has judged the server's chain, or the socket has been closed.
  boost::asio::awaitable<void> await_chain_check();
#endif

  // The carrier's end of a BIO that the inner stream's OpenSSL reads and writes.
  friend struct carried_records;

  boost::asio::ip::tcp::socket& sock_;
  std::unique_ptr<tls_stream> carrier_;
  SSL* ssl_;
  boost::system::error_code carrier_failure_;  // why the carrier could not pass records on
  bool carrier_ended_ = false;                 // the carrier's stream has ended
  boost::system::error_code setup_;  // why the stream cannot be used, if it cannot
};

}  // namespace ws
