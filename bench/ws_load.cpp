#include "ws_load.hpp"

#include "cpu_time.hpp"
#include "probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <type_traits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

using plain_link = websocket::stream<tcp::socket>;
using tls_link = websocket::stream<ssl::stream<tcp::socket>>;

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// Larger than any datagram the benchmark sends, as the relay's own limit is.
constexpr size_t message_limit = 65536;

// Set up as the relay sets up its own: TLS 1.2 or 1.3, nothing resumed, the peer checked.
std::unique_ptr<ssl::context> client_tls(const ws_target& t)
{
  if (!t.tls)
    return nullptr;
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(c->native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c->native_handle(), SSL_OP_NO_TICKET);
  c->load_verify_file(t.cert_file);
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

template <class Link>
std::unique_ptr<Link> make_link(asio::io_context& io, ssl::context* tls)
{
  if constexpr (std::is_same_v<Link, tls_link>)
    return std::make_unique<Link>(io, *tls);
  else
    return std::make_unique<Link>(io);
}

// TCP, then TLS for wss, then the WebSocket handshake.
template <class Link>
asio::awaitable<boost::system::error_code> open_link(Link& ws, const ws_target& t)
{
  auto& sock = beast::get_lowest_layer(ws);
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), t.port);
  if (auto [ec] = co_await sock.async_connect(at, with_error); ec)
    co_return ec;
  sock.set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Link, tls_link>) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, with_error); ec)
      co_return ec;
  }
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(message_limit);
  auto [ec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(t.port), "/bench", with_error);
  co_return ec;
}

// One client of a load run: its writes go one at a time, as Beast requires; what is due
// while one is under way waits in `due`. Over TCP the echoes come back in order, so the
// datagrams in flight are a queue.
template <class Link>
struct client {
  std::unique_ptr<Link> ws;
  uint32_t id = 0;
  uint64_t next_seq = 0;
  std::vector<probe_head> queue;  // a ring: [head, head + count)
  size_t head = 0, count = 0;
  size_t due = 0;
  bool writing = false;
  beast::flat_buffer in;
  std::array<uint8_t, max_probe_size> out{};
  std::unique_ptr<asio::steady_timer> pacer;  // paced runs only
};

template <class Link>
class ws_run {
public:
  ws_run(const ws_target& t, const load_shape& shape) : target_(t), shape_(shape), tls_(client_tls(t)) {}

  load_result run(const window_hooks& hooks);

private:
  void read(client<Link>& c);
  void write(client<Link>& c);
  void on_read(client<Link>& c, boost::system::error_code ec);
  void stop();
  // Paced runs: each client's next datagram, every interval.
  void tick(client<Link>& c);

  const ws_target& target_;
  const load_shape& shape_;
  std::unique_ptr<ssl::context> tls_;
  asio::io_context io_{1};
  asio::steady_timer phase_{io_};  // the edges of the measuring window, then the drain's end
  std::vector<std::unique_ptr<client<Link>>> clients_;
  load_result r_;
  size_t inflight_ = 0;
  bool sending_ = true;
  bool measuring_ = false;
  bool stopped_ = false;
  uint64_t window_start_ = 0;
};

template <class Link>
void ws_run<Link>::read(client<Link>& c)
{
  c.ws->async_read(c.in, [this, &c](boost::system::error_code ec, size_t) { on_read(c, ec); });
}

template <class Link>
void ws_run<Link>::on_read(client<Link>& c, boost::system::error_code ec)
{
  if (ec || stopped_)
    return;
  uint64_t now = now_ns();
  probe_head h;
  auto* p = static_cast<const uint8_t*>(c.in.data().data());
  const probe_head* expected = c.count > 0 ? &c.queue[c.head] : nullptr;
  if (!read_probe(p, c.in.size(), h) || !expected || h.seq != expected->seq ||
      h.sent_ns != expected->sent_ns || h.client != c.id || h.size != shape_.size) {
    ++r_.bad;
  } else {
    c.head = (c.head + 1) & (c.queue.size() - 1);
    --c.count;
    --inflight_;
    r_.record_echo(now, h.sent_ns, measuring_, window_start_);
    if (sending_ && shape_.interval.count() == 0) {
      ++c.due;
      if (!c.writing)
        write(c);
    }
  }
  c.in.consume(c.in.size());
  if (!sending_ && inflight_ == 0)
    stop();
  else
    read(c);
}

template <class Link>
void ws_run<Link>::write(client<Link>& c)
{
  if (c.due == 0 || !sending_ || stopped_) {
    c.writing = false;
    return;
  }
  --c.due;
  c.writing = true;
  probe_head h{c.next_seq++, now_ns(), c.id, static_cast<uint32_t>(shape_.size)};
  fill_probe(c.out.data(), h);
  c.queue[(c.head + c.count) & (c.queue.size() - 1)] = h;
  ++c.count;
  ++inflight_;
  ++r_.sent;
  c.ws->async_write(asio::buffer(c.out.data(), shape_.size), [this, &c](boost::system::error_code ec, size_t) {
    if (ec) {
      c.writing = false;
      return;
    }
    write(c);
  });
}

template <class Link>
void ws_run<Link>::tick(client<Link>& c)
{
  c.pacer->expires_at(c.pacer->expiry() + shape_.interval);
  c.pacer->async_wait([this, &c](boost::system::error_code ec) {
    if (ec || !sending_ || stopped_)
      return;
    ++c.due;
    if (!c.writing)
      write(c);
    tick(c);
  });
}

template <class Link>
void ws_run<Link>::stop()
{
  if (stopped_)
    return;
  stopped_ = true;
  phase_.cancel();
  for (auto& c : clients_) {
    if (c->pacer)
      c->pacer->cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(*c->ws).close(ignored);
  }
}

template <class Link>
load_result ws_run<Link>::run(const window_hooks& hooks)
{
  bool paced = shape_.interval.count() > 0;
  // A paced client has as many in flight as its round trip spans intervals, and more.
  size_t ring = std::bit_ceil(paced ? size_t(256) : shape_.window + 1);
  for (size_t i = 0; i < shape_.clients; ++i) {
    auto c = std::make_unique<client<Link>>();
    c->ws = make_link<Link>(io_, tls_.get());
    c->id = static_cast<uint32_t>(i);
    c->queue.resize(ring);
    clients_.push_back(std::move(c));
  }

  // Every client connects before the clock starts.
  size_t opened = 0;
  for (auto& c : clients_)
    asio::co_spawn(io_, open_link(*c->ws, target_), [&](std::exception_ptr e, boost::system::error_code ec) {
      if (e || ec) {
        r_.failed = true;
        r_.why = e ? "exception while connecting" : "connect: " + ec.message();
      }
      ++opened;
    });
  while (opened < clients_.size() && io_.run_one() > 0) {
  }
  // Running out of work just now stopped the context.
  io_.restart();
  if (r_.failed) {
    stop();
    io_.run();
    return std::move(r_);
  }

  auto end_drain = [&] {
    phase_.expires_after(shape_.loss_timeout);
    phase_.async_wait([this](boost::system::error_code ec) {
      if (!ec)
        stop();
    });
  };
  auto end_window = [&] {
    phase_.expires_after(shape_.measure);
    phase_.async_wait([&, this, cpu_start = thread_cpu_seconds()](boost::system::error_code ec) {
      if (ec)
        return;
      r_.load_cpu = thread_cpu_seconds() - cpu_start;
      r_.seconds = static_cast<double>(now_ns() - window_start_) * 1e-9;
      if (hooks.end)
        hooks.end();
      measuring_ = false;
      sending_ = false;
      if (inflight_ == 0)
        stop();
      else
        end_drain();
    });
  };
  phase_.expires_after(shape_.warmup);
  phase_.async_wait([&, this](boost::system::error_code ec) {
    if (ec)
      return;
    if (hooks.start)
      hooks.start();
    window_start_ = now_ns();
    measuring_ = true;
    end_window();
  });

  auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < clients_.size(); ++i) {
    auto& c = clients_[i];
    if (paced) {
      // The clients' ticks spread evenly over one interval, as players' would be.
      c->pacer = std::make_unique<asio::steady_timer>(io_);
      c->pacer->expires_at(began + shape_.interval * static_cast<long>(i) / static_cast<long>(clients_.size()));
      tick(*c);
    } else {
      c->due = shape_.window;
      write(*c);
    }
    read(*c);
  }
  io_.run();
  if (r_.seconds == 0 && !r_.failed) {
    r_.failed = true;
    r_.why = "a connection failed during the run";
  }
  return std::move(r_);
}

template <class Link>
open_result open_sessions_with(const ws_target& t, const open_shape& shape, const std::function<void(const open_result&)>& while_open)
{
  open_result r;
  asio::io_context io(1);
  auto tls = client_tls(t);
  std::vector<std::unique_ptr<Link>> links(shape.sessions);
  size_t next = 0;
  uint64_t first = now_ns(), last = first;
  double cpu_start = thread_cpu_seconds();

  auto open_one = [&](size_t i) -> asio::awaitable<bool> {
    links[i] = make_link<Link>(io, tls.get());
    Link& ws = *links[i];
    if (auto ec = co_await open_link(ws, t))
      co_return false;
    std::array<uint8_t, max_probe_size> buf;
    fill_probe(buf.data(), {0, now_ns(), static_cast<uint32_t>(i), static_cast<uint32_t>(shape.size)});
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(buf.data(), shape.size), with_error); ec)
      co_return false;
    beast::flat_buffer in;
    if (auto [ec, n] = co_await ws.async_read(in, with_error); ec)
      co_return false;
    probe_head h;
    co_return read_probe(static_cast<const uint8_t*>(in.data().data()), in.size(), h) && h.client == i;
  };
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < shape.sessions) {
      size_t i = next++;
      if (co_await open_one(i)) {
        ++r.opened;
        last = now_ns();
      } else {
        ++r.failed;
      }
    }
  };
  for (size_t w = 0; w < std::min(shape.concurrency, shape.sessions); ++w)
    asio::co_spawn(io, worker(), asio::detached);

  // Bounded whatever happens: a hung open is cut off with its socket.
  asio::steady_timer limit(io, shape.timeout * 2 * (shape.sessions / std::max<size_t>(1, shape.concurrency) + 1));
  bool done = false;
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec || done)
      return;
    for (auto& l : links)
      if (l) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*l).close(ignored);
      }
  });
  while (r.opened + r.failed < shape.sessions && io.run_one() > 0) {
  }
  done = true;
  limit.cancel();
  r.seconds = static_cast<double>(last - first) * 1e-9;
  r.load_cpu = thread_cpu_seconds() - cpu_start;
  if (while_open)
    while_open(r);
  for (auto& l : links)
    if (l) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*l).close(ignored);
    }
  io.run();
  return r;
}

}  // namespace

load_result run_ws_load(const ws_target& target, const load_shape& shape, const window_hooks& hooks)
{
  if (target.tls)
    return std::make_unique<ws_run<tls_link>>(target, shape)->run(hooks);
  return std::make_unique<ws_run<plain_link>>(target, shape)->run(hooks);
}

open_result open_ws_sessions(const ws_target& target, const open_shape& shape, const std::function<void(const open_result&)>& while_open)
{
  if (target.tls)
    return open_sessions_with<tls_link>(target, shape, while_open);
  return open_sessions_with<plain_link>(target, shape, while_open);
}
