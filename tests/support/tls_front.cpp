/*
 * Terminates TLS on a loopback port and relays the plaintext to another one. The service runs
 * serve() for a connection it accepts: handshake first, then the dial to the upstream, then two
 * copies side by side, so a client that fails the handshake never reaches the upstream.
 */
#include "support/tls_front.hpp"

#include "support/helpers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

tls_front::tls_front(uint16_t upstream, const std::string& cert_pem, const std::string& key_pem)
    : upstream_(upstream), tls_(ssl::context::tls_server)
{
  tls_.use_certificate_chain(asio::buffer(cert_pem));
  tls_.use_private_key(asio::buffer(key_pem), ssl::context::pem);
}

asio::awaitable<void> tls_front::serve(tcp::socket client)
{
  ssl::stream<tcp::socket> secure(std::move(client), tls_);
  if (auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, with_error); ec)
    co_return;
  tcp::socket server(secure.get_executor());
  if (auto [ec] = co_await server.async_connect({asio::ip::make_address_v4("127.0.0.1"), upstream_}, with_error); ec)
    co_return;
  // A TLS stream has no half-close: either side's end ends both.
  auto drop = [](tcp::socket& s) {
    return [&s] {
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
    };
  };
  // Both copies must finish before the sockets, which live in this coroutine's frame and are
  // captured by reference, go away. Each is handed the shutdown of the socket it writes to.
  co_await (copy_until_end(secure, server, drop(server)) && copy_until_end(server, secure, drop(secure.next_layer())));
}
