#include "support/beast_bridge.hpp"

#include "support/helpers.hpp"

#include <openssl/buffer.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>

#include <stdexcept>
#include <variant>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

// A 16-bit length from the first two bytes of `p`.
size_t length16(const unsigned char* p)
{
  return static_cast<size_t>(p[0]) << 8 | p[1];
}

// The host name of a server_name extension (RFC 6066 3), or "(malformed)".
std::string server_name_of(const unsigned char* p, size_t n)
{
  if (n < 2 || length16(p) != n - 2)
    return "(malformed)";
  for (size_t at = 2; at + 3 <= n;) {
    size_t len = length16(p + at + 1);
    if (at + 3 + len > n)
      break;
    if (p[at] == 0)  // host_name
      return std::string(reinterpret_cast<const char*>(p + at + 3), len);
    at += 3 + len;
  }
  return "(malformed)";
}

// The protocols of an application_layer_protocol_negotiation extension (RFC 7301 3.1).
std::vector<std::string> alpn_of(const unsigned char* p, size_t n)
{
  std::vector<std::string> out;
  if (n < 2 || length16(p) != n - 2)
    return {"(malformed)"};
  for (size_t at = 2; at < n;) {
    size_t len = p[at];
    if (at + 1 + len > n)
      return {"(malformed)"};
    out.emplace_back(reinterpret_cast<const char*>(p + at + 1), len);
    at += 1 + len;
  }
  return out;
}

// Where a handshake's record of its hello is found. Not the SSL object's app data: Asio
// keeps its verify callback there, and deletes whatever it finds there when a stream goes
// in the middle of its handshake.
int hello_slot()
{
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Reads the hello itself rather than what OpenSSL made of it, so that an extension the
// client should not have sent shows even when the server would ignore it.
int record_hello(SSL* ssl, int*, void*)
{
  auto* h = static_cast<beast_bridge::hello*>(SSL_get_ex_data(ssl, hello_slot()));
  if (!h)
    return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1)
    h->server_name = server_name_of(p, n);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) == 1)
    h->alpn = alpn_of(p, n);
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

struct beast_bridge::outgoing {
  enum class what { binary, text, close, hang_up, flood_pongs, flood_tiny_records } kind;
  std::vector<uint8_t> data;
};

struct beast_bridge::link {
  template <class Next>
  explicit link(Next next) : ws(std::in_place_type<websocket::stream<Next>>, std::move(next))
  {
  }

  // Calls `f` with the stream, whichever it is; `f` returns the same type for both.
  template <class F>
  decltype(auto) on_ws(F&& f)
  {
    return std::visit(std::forward<F>(f), ws);
  }

  std::variant<websocket::stream<tcp::socket>, websocket::stream<ssl::stream<tcp::socket>>> ws;
  size_t index = 0;
  // Beast allows one write at a time on a stream: everything queues here in order.
  std::deque<outgoing> queue;
  bool writing = false;
};

beast_bridge::beast_bridge(options o) : opts_(std::move(o)), acceptor_(io_)
{
  if (!opts_.cert_pem.empty()) {
    tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(opts_.cert_pem));
    tls_->use_private_key(asio::buffer(opts_.key_pem), ssl::context::pem);
    SSL_CTX_set_client_hello_cb(tls_->native_handle(), record_hello, nullptr);
  }

  tcp::endpoint at(asio::ip::make_address(opts_.address), opts_.port);
  acceptor_.open(at.protocol());
  // A fixed port the program dialled a moment ago may still be in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();

  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

beast_bridge::~beast_bridge()
{
  io_.stop();
  thread_.join();
  // Coroutines left hanging go with the io_context; the sockets they hold close then.
  links_.clear();
}

std::string beast_bridge::url(std::string_view path) const
{
  bool v6 = opts_.address.find(':') != std::string::npos;
  return (tls_ ? "wss://" : "ws://") + (v6 ? "[" + opts_.address + "]" : opts_.address) + ":" +
         std::to_string(port_) + std::string(path);
}

asio::awaitable<void> beast_bridge::accept_loop()
{
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(with_error);
    if (ec)
      co_return;
    asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> beast_bridge::serve(tcp::socket sock)
{
  std::shared_ptr<link> l;
  if (tls_) {
    ssl::stream<tcp::socket> stream(std::move(sock), *tls_);
    hello h;
    SSL_set_ex_data(stream.native_handle(), hello_slot(), &h);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, with_error);
    SSL_set_ex_data(stream.native_handle(), hello_slot(), nullptr);
    h.completed = !ec;
    if (ec)
      h.failure = ec.message();
    {
      std::lock_guard lock(mutex_);
      hellos_.push_back(std::move(h));
    }
    changed_.notify_all();
    if (ec)
      co_return;
    l = std::make_shared<link>(std::move(stream));
  } else {
    l = std::make_shared<link>(std::move(sock));
  }

  // The request is read here rather than inside the accept so its target can be kept.
  beast::flat_buffer head;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await l->on_ws([&](auto& ws) { return http::async_read(ws.next_layer(), head, req, with_error); });
  if (rec || !websocket::is_upgrade(req))
    co_return;
  if (auto [ec] = co_await l->on_ws([&](auto& ws) { return ws.async_accept(req, with_error); }); ec)
    co_return;

  {
    std::lock_guard lock(mutex_);
    l->index = records_.size();
    connection& c = records_.emplace_back();
    c.target = std::string(req.target());
    for (const auto& f : req)
      c.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    c.opened = clock_type::now();
    links_.push_back(l);
  }
  changed_.notify_all();

  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await l->on_ws([&](auto& ws) { return ws.async_read(buf, with_error); });
    std::lock_guard lock(mutex_);
    connection& c = records_[l->index];
    if (ec) {
      // Beast reports a close frame as `closed`; a connection that just went as eof or
      // reset. While our own close runs, that close reads the answer and aborts this read.
      if (ec == websocket::error::closed)
        record_end(c, ending::close_frame, l->on_ws([](auto& ws) { return ws.reason().code; }), ec);
      else if (!(c.closed_by_bridge && ec == asio::error::operation_aborted))
        record_end(c, ending::dropped, 0, ec);
      co_return;
    }
    auto* p = static_cast<const uint8_t*>(buf.data().data());
    message m{l->on_ws([](auto& ws) { return ws.got_binary(); }), std::vector<uint8_t>(p, p + buf.size())};
    if (opts_.echo && m.binary)
      enqueue_here(l, {outgoing::what::binary, m.data});
    c.messages.push_back(std::move(m));
    changed_.notify_all();
  }
}

void beast_bridge::record_end(connection& c, ending how, uint16_t code, const boost::system::error_code& ec)
{
  if (c.end != ending::open)
    return;
  c.end = how;
  c.close_code = code;
  c.end_reason = ec ? ec.message() : "close handshake done";
  c.ended = clock_type::now();
  changed_.notify_all();
}

void beast_bridge::enqueue_here(const std::shared_ptr<link>& l, outgoing o)
{
  l->queue.push_back(std::move(o));
  if (!l->writing) {
    l->writing = true;
    asio::co_spawn(io_, write_loop(l), asio::detached);
  }
}

asio::awaitable<void> beast_bridge::write_loop(std::shared_ptr<link> l)
{
  while (!l->queue.empty()) {
    outgoing o = std::move(l->queue.front());
    l->queue.pop_front();
    if (o.kind == outgoing::what::close) {
      {
        std::lock_guard lock(mutex_);
        records_[l->index].closed_by_bridge = true;
      }
      auto [ec] =
        co_await l->on_ws([](auto& ws) { return ws.async_close(websocket::close_code::normal, with_error); });
      std::lock_guard lock(mutex_);
      // Done means the program's close frame came; aborted means the read loop met it first.
      if (!ec)
        record_end(records_[l->index], ending::close_frame, l->on_ws([](auto& ws) { return ws.reason().code; }), ec);
      else if (ec != asio::error::operation_aborted)
        record_end(records_[l->index], ending::dropped, 0, ec);
      continue;
    }
    if (o.kind == outgoing::what::hang_up) {
      hang_up_here(*l);
      continue;
    }
    if (o.kind == outgoing::what::flood_pongs) {
      for (;;) {
        auto [ec] = co_await l->on_ws([](auto& ws) { return ws.async_pong("flood", with_error); });
        if (ec)
          break;
      }
      l->queue.clear();
      continue;
    }
    if (o.kind == outgoing::what::flood_tiny_records) {
      co_await flood_tiny_records_here(*l);
      l->queue.clear();
      continue;
    }
    l->on_ws([&](auto& ws) { ws.binary(o.kind == outgoing::what::binary); });
    if (auto [ec, n] = co_await l->on_ws([&](auto& ws) { return ws.async_write(asio::buffer(o.data), with_error); }); ec)
      l->queue.clear();  // the stream has failed; the read loop records how
  }
  l->writing = false;
}

void beast_bridge::enqueue(size_t i, outgoing o)
{
  {
    std::lock_guard lock(mutex_);
    if (i >= records_.size())
      throw std::out_of_range("beast_bridge: no connection " + std::to_string(i));
  }
  asio::post(io_, [this, i, o = std::move(o)]() mutable { enqueue_here(links_[i], std::move(o)); });
}

void beast_bridge::send_binary(size_t i, std::vector<uint8_t> data)
{
  enqueue(i, {outgoing::what::binary, std::move(data)});
}

void beast_bridge::send_text(size_t i, std::string text)
{
  enqueue(i, {outgoing::what::text, std::vector<uint8_t>(text.begin(), text.end())});
}

void beast_bridge::close(size_t i)
{
  enqueue(i, {outgoing::what::close, {}});
}

void beast_bridge::flood_pongs(size_t i)
{
  enqueue(i, {outgoing::what::flood_pongs, {}});
}

void beast_bridge::flood_tiny_records(size_t i)
{
  enqueue(i, {outgoing::what::flood_tiny_records, {}});
}

asio::awaitable<void> beast_bridge::flood_tiny_records_here(link& l)
{
  auto* tls = std::get_if<websocket::stream<ssl::stream<tcp::socket>>>(&l.ws);
  if (!tls)
    co_return;
  SSL* ssl = tls->next_layer().native_handle();
  // A binary message of 1 KiB, as a server frame: no mask.
  std::vector<uint8_t> frame{0x82, 126, 0x04, 0x00};
  frame.resize(frame.size() + 1024, 'r');
  for (;;) {
    // Records are sealed into memory, a byte each, and leave in one write of 16
    // messages: the program finds thousands waiting, as behind a fast link. Asio's own
    // BIO is set aside while a message is sealed, and nothing of Asio's waits to be
    // written. Between two messages the bridge's other connections have their turn, so
    // that their echoes measure the program, not this loop; this connection writes
    // nothing else meanwhile (Beast would only answer a ping, and the program's first
    // comes 20 s after the session opens).
    std::vector<char> burst;
    for (int message = 0; message < 16; ++message) {
      BIO* sealed = BIO_new(BIO_s_mem());
      BIO* asio_bio = SSL_get_wbio(ssl);
      BIO_up_ref(asio_bio);
      SSL_set0_wbio(ssl, sealed);
      for (uint8_t& b : frame)
        SSL_write(ssl, &b, 1);
      BUF_MEM* bytes = nullptr;
      BIO_get_mem_ptr(sealed, &bytes);
      burst.insert(burst.end(), bytes->data, bytes->data + bytes->length);
      SSL_set0_wbio(ssl, asio_bio);
      co_await asio::post(io_, asio::use_awaitable);
    }
    auto [ec, n] = co_await asio::async_write(tls->next_layer().next_layer(), asio::buffer(burst), with_error);
    if (ec)
      co_return;
  }
}

void beast_bridge::hang_up(size_t i)
{
  enqueue(i, {outgoing::what::hang_up, {}});
}

void beast_bridge::hang_up_here(link& l)
{
  l.on_ws([&](auto& ws) {
    // The program's close frame is noted as it comes: Beast's answer to it then fails on
    // the half-closed socket, and the read would end with that failure instead.
    ws.control_callback([this, &l, &ws](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close)
        return;
      std::lock_guard lock(mutex_);
      record_end(records_[l.index], ending::close_frame, ws.reason().code, {});
    });
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_send, ignored);
  });
}

size_t beast_bridge::connections() const
{
  std::lock_guard lock(mutex_);
  return records_.size();
}

beast_bridge::connection beast_bridge::at(size_t i) const
{
  std::lock_guard lock(mutex_);
  return records_.at(i);
}

template <class Pred>
bool beast_bridge::wait_for(std::chrono::milliseconds timeout, Pred pred) const
{
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, pred);
}

bool beast_bridge::wait_connections(size_t n, std::chrono::milliseconds timeout) const
{
  return wait_for(timeout, [&] { return records_.size() >= n; });
}

bool beast_bridge::wait_messages(size_t i, size_t n, std::chrono::milliseconds timeout) const
{
  return wait_for(timeout, [&] { return i < records_.size() && records_[i].messages.size() >= n; });
}

bool beast_bridge::wait_end(size_t i, std::chrono::milliseconds timeout) const
{
  return wait_for(timeout, [&] { return i < records_.size() && records_[i].end != ending::open; });
}

std::vector<beast_bridge::hello> beast_bridge::hellos() const
{
  std::lock_guard lock(mutex_);
  return hellos_;
}

bool beast_bridge::wait_hellos(size_t n, std::chrono::milliseconds timeout) const
{
  return wait_for(timeout, [&] { return hellos_.size() >= n; });
}
