// The bridge server the benchmark's relay dials: Boost.Beast's WebSocket server, on one
// thread, sending every binary message straight back on its connection. It is not ours,
// and it does as little as a bridge can, so that what the benchmark measures is the relay.
//
//   echo_bridge [--tls CERT_FILE] [--lifetime SECONDS]
//
// It listens on a free port of 127.0.0.1 and prints "port N" once it accepts. With --tls
// it speaks wss with a certificate made now, whose PEM it writes to CERT_FILE first. It
// ends by itself after its lifetime (by default 15 minutes), whatever happens.

#include "self_signed.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

using plain_link = websocket::stream<tcp::socket>;
using tls_link = websocket::stream<ssl::stream<tcp::socket>>;

// Accepting again after a failed accept (out of descriptors, say) waits this long.
constexpr auto accept_retry = std::chrono::milliseconds(10);
// Larger than any message the relay sends: a game datagram is at most 64 KiB.
constexpr size_t message_limit = 1 << 20;

template <class Link>
class echo : public std::enable_shared_from_this<echo<Link>> {
public:
  explicit echo(tcp::socket s) requires std::is_same_v<Link, plain_link> : ws_(std::move(s)) {}
  echo(tcp::socket s, ssl::context& tls) requires std::is_same_v<Link, tls_link> : ws_(std::move(s), tls) {}

  void start()
  {
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    if constexpr (std::is_same_v<Link, tls_link>)
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](auto ec) {
        if (!ec)
          self->accept();
      });
    else
      accept();
  }

private:
  void accept()
  {
    ws_.auto_fragment(false);
    ws_.read_message_max(message_limit);
    ws_.async_accept([self = this->shared_from_this()](auto ec) {
      if (!ec)
        self->read();
    });
  }

  void read()
  {
    ws_.async_read(in_, [self = this->shared_from_this()](auto ec, size_t) {
      if (!ec)
        self->answer();
    });
  }

  void answer()
  {
    if (!ws_.got_binary()) {  // text is no game traffic: nothing goes back
      in_.consume(in_.size());
      read();
      return;
    }
    ws_.binary(true);
    ws_.async_write(in_.data(), [self = this->shared_from_this()](auto ec, size_t) {
      if (ec)
        return;
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  Link ws_;
  beast::flat_buffer in_;
};

class server {
public:
  server(asio::io_context& io, ssl::context* tls) : tls_(tls), acceptor_(io), retry_(io)
  {
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void accept()
  {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) {
        std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
        retry_.expires_after(accept_retry);
        retry_.async_wait([this](boost::system::error_code) { accept(); });
        return;
      }
      if (tls_)
        std::make_shared<echo<tls_link>>(std::move(s), *tls_)->start();
      else
        std::make_shared<echo<plain_link>>(std::move(s))->start();
      accept();
    });
  }

private:
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
};

std::unique_ptr<ssl::context> server_tls(const std::string& cert_file)
{
  self_signed made = make_self_signed("127.0.0.1");
  // Written whole under another name first: whoever reads the file sees all of it.
  std::string partial = cert_file + ".partial";
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << made.cert_pem;
  std::filesystem::rename(partial, cert_file);

  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(made.cert_pem));
  tls->use_private_key(asio::buffer(made.key_pem), ssl::context::pem);
  // No tickets to write after each handshake, and buffers given back between records:
  // thousands of idle connections stay cheap.
  SSL_CTX_set_num_tickets(tls->native_handle(), 0);
  SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return tls;
}

int usage()
{
  std::fprintf(stderr, "usage: echo_bridge [--tls CERT_FILE] [--lifetime SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv)
{
  std::optional<std::string> cert_file;
  long lifetime = 900;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls" && i + 1 < argc)
      cert_file = argv[++i];
    else if (a == "--lifetime" && i + 1 < argc)
      lifetime = std::stol(argv[++i]);
    else
      return usage();
  }

  asio::io_context io(1);
  std::unique_ptr<ssl::context> tls;
  if (cert_file)
    tls = server_tls(*cert_file);
  server s(io, tls.get());
  s.accept();

  asio::steady_timer end(io, std::chrono::seconds(lifetime));
  end.async_wait([&io](boost::system::error_code) { io.stop(); });

  std::printf("port %u\n", static_cast<unsigned>(s.port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
