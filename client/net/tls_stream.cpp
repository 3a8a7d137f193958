#include "net/tls_stream.hpp"

#include "net/limits.hpp"
#include "net/windows_trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

#include <cerrno>
#include <new>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ws {

namespace {

// The codes asio's own TLS stream gives, so that error texts read the same: the peer's
// close_notify is the end of the stream, a connection that simply stops is a truncation.
error_code failure_code(int ssl_error, unsigned long queued, int sys_errno)
{
  if (ssl_error == SSL_ERROR_ZERO_RETURN)
    return asio::error::eof;
  if (ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  if (ssl_error == SSL_ERROR_SYSCALL && queued == 0)
    return sys_errno != 0 ? error_code(sys_errno, asio::error::get_system_category())
                          : error_code(asio::ssl::error::stream_truncated);
  if (queued != 0)
    return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

int last_socket_errno()
{
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

}  // namespace

// The inner stream's records, read from and written to its carrier's OpenSSL. When the
// carrier has to wait for the socket, the inner stream is told to retry once the socket is
// ready for what the carrier needs, which is what it waits for then.
struct carried_records {
  static BIO_METHOD* method()
  {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "carried TLS records");
      if (made) {
        BIO_meth_set_read_ex(made, read);
        BIO_meth_set_write_ex(made, write);
        BIO_meth_set_ctrl(made, control);
        BIO_meth_set_create(made, [](BIO* b) {
          BIO_set_init(b, 1);
          return 1;
        });
      }
      return made;
    }();
    return m;
  }

  static bool attach(tls_stream& inner)
  {
    BIO* bio = method() ? BIO_new(method()) : nullptr;
    if (!bio)
      return false;
    BIO_set_data(bio, &inner);
    SSL_set_bio(inner.ssl_, bio, bio);
    return true;
  }

  // A carrier call that did not succeed: a retry when the carrier waits for the socket,
  // the end of the stream for its peer's close, a failure kept for the inner stream else.
  static int settle(BIO* b, tls_stream& inner, int ret)
  {
    asio::socket_base::wait_type wait{};
    error_code ec = inner.carrier_->outcome(ret, wait);
    if (!ec) {
      BIO_set_flags(b, (wait == asio::socket_base::wait_read ? BIO_FLAGS_READ : BIO_FLAGS_WRITE) |
                         BIO_FLAGS_SHOULD_RETRY);
      return 0;
    }
    if (ec == asio::error::eof)
      inner.carrier_ended_ = true;  // BIO_eof() says so, and OpenSSL takes it as the end
    else
      inner.carrier_failure_ = ec;
    return 0;
  }

  static int read(BIO* b, char* data, size_t size, size_t* n)
  {
    BIO_clear_retry_flags(b);
    auto& inner = *static_cast<tls_stream*>(BIO_get_data(b));
    int ret = SSL_read_ex(inner.carrier_->ssl_, data, size, n);
    return ret == 1 ? 1 : settle(b, inner, ret);
  }

  static int write(BIO* b, const char* data, size_t size, size_t* n)
  {
    BIO_clear_retry_flags(b);
    auto& inner = *static_cast<tls_stream*>(BIO_get_data(b));
    int ret = SSL_write_ex(inner.carrier_->ssl_, data, size, n);
    return ret == 1 ? 1 : settle(b, inner, ret);
  }

  static long control(BIO* b, int cmd, long, void*)
  {
    if (cmd == BIO_CTRL_EOF)
      return static_cast<tls_stream*>(BIO_get_data(b))->carrier_ended_ ? 1 : 0;
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // the carrier writes what it is given at once
  }
};

tls_stream::tls_stream(asio::ip::tcp::socket& sock, SSL_CTX* ctx, std::unique_ptr<tls_stream> carrier)
    : sock_(sock), carrier_(std::move(carrier)), ssl_(SSL_new(ctx))
{
  if (!ssl_)
    throw std::bad_alloc();
  // OpenSSL must never wait on the socket: the whole program runs on this thread.
  sock_.non_blocking(true, setup_);
  if (!setup_ && !(carrier_ ? carried_records::attach(*this) : SSL_set_fd(ssl_, static_cast<int>(sock_.native_handle())) == 1))
    setup_ = asio::error::no_memory;
  // A write that the socket takes in part goes on from where it stopped.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One system call takes every record the socket holds, instead of two per record (the
  // five-byte record header, then the record); a carried stream asks its carrier as seldom.
  // Nothing is kept idle for it: the buffer is given back once it has been read empty. read_some() always asks OpenSSL before it
  // waits on the socket, so records already read ahead are never left waiting.
  SSL_set_read_ahead(ssl_, 1);
}

tls_stream::~tls_stream()
{
  SSL_free(ssl_);
}

// What OpenSSL's answer `ret` means: 0 with `wait` set to what the socket must become
// ready for, or the failure.
error_code tls_stream::outcome(int ret, asio::socket_base::wait_type& wait)
{
  int ssl_error = SSL_get_error(ssl_, ret);
  // A carried stream makes no system call of its own: errno would be another's.
  int sys_errno = carrier_ ? 0 : last_socket_errno();
  unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
    wait = ssl_error == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    return {};
  }
  if (carrier_failure_)
    return carrier_failure_;
  return failure_code(ssl_error, queued, sys_errno);
}

void tls_stream::before_call()
{
  ERR_clear_error();
  carrier_failure_ = {};
}

asio::awaitable<error_code> tls_stream::settle(int ret)
{
  asio::socket_base::wait_type wait{};
  if (auto ec = outcome(ret, wait))
    co_return ec;
  auto [ec] = co_await sock_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> tls_stream::handshake()
{
  if (setup_)
    co_return setup_;
  for (;;) {
    if (!sock_.is_open())
      co_return asio::error::operation_aborted;
    before_call();
    int ret = SSL_connect(ssl_);
    if (ret == 1)
      co_return error_code{};
#ifdef _WIN32
    if (SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_RETRY_VERIFY) {
      co_await await_chain_check();
      continue;
    }
#endif
    if (auto ec = co_await settle(ret))
      co_return ec;
  }
}

#ifdef _WIN32
asio::awaitable<void> tls_stream::await_chain_check()
{
  asio::steady_timer poll(sock_.get_executor());
  while (!chain_check_done(ssl_) && sock_.is_open()) {
    poll.expires_after(chain_check_poll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}
#endif

asio::awaitable<tls_stream::result> tls_stream::read_some(asio::mutable_buffer b)
{
  for (;;) {
    if (!sock_.is_open())
      co_return result{asio::error::operation_aborted, 0};
    before_call();
    size_t n = 0;
    int ret = SSL_read_ex(ssl_, b.data(), b.size(), &n);
    if (ret == 1)
      co_return result{error_code{}, n};
    if (auto ec = co_await settle(ret))
      co_return result{ec, 0};
  }
}

tls_stream::result tls_stream::read_now(asio::mutable_buffer b)
{
  bool pending = SSL_has_pending(ssl_) == 1 || (carrier_ && SSL_has_pending(carrier_->ssl_) == 1);
  if (!sock_.is_open() || !pending)
    return result{error_code{}, 0};
  before_call();
  size_t n = 0;
  int ret = SSL_read_ex(ssl_, b.data(), b.size(), &n);
  if (ret == 1)
    return result{error_code{}, n};
  asio::socket_base::wait_type ignored{};
  return result{outcome(ret, ignored), 0};
}

asio::awaitable<tls_stream::result> tls_stream::write(asio::const_buffer b)
{
  const auto* p = static_cast<const uint8_t*>(b.data());
  size_t done = 0;
  while (done < b.size()) {
    if (!sock_.is_open())
      co_return result{asio::error::operation_aborted, done};
    before_call();
    size_t n = 0;
    int ret = SSL_write_ex(ssl_, p + done, b.size() - done, &n);
    if (ret == 1) {
      done += n;
      continue;
    }
    if (auto ec = co_await settle(ret))
      co_return result{ec, done};
  }
  co_return result{error_code{}, done};
}

tls_stream::result tls_stream::write_now(asio::const_buffer b)
{
  const auto* p = static_cast<const uint8_t*>(b.data());
  size_t done = 0;
  while (done < b.size() && sock_.is_open()) {
    before_call();
    size_t n = 0;
    int ret = SSL_write_ex(ssl_, p + done, b.size() - done, &n);
    if (ret != 1) {
      asio::socket_base::wait_type ignored{};
      return result{outcome(ret, ignored), done};
    }
    done += n;
  }
  return result{error_code{}, done};
}

}  // namespace ws
