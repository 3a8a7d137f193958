/*
 * Prepares and opens one WebSocket client connection, with the TLS context made first, the link
 * built on it, and the connect and handshakes run as a coroutine. The same templates serve both
 * link types, and the TLS steps are compiled in for tls_link alone. Failures to connect or shake
 * hands come back as error codes.
 */
#include "ws_link.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <type_traits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Larger than any datagram the benchmark sends, as the relay's own limit is.
constexpr size_t message_limit = 65536;

}  // namespace

std::unique_ptr<ssl::context> client_tls(const ws_target& t)
{
  if (!t.tls)
    return nullptr;
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  // Session caching and tickets are separate ways to resume, so both are turned off.
  SSL_CTX_set_session_cache_mode(c->native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c->native_handle(), SSL_OP_NO_TICKET);
  // Throws if the file cannot be loaded, before any connection is tried.
  c->load_verify_file(t.cert_file);
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

template <class Link>
std::unique_ptr<Link> make_link(asio::io_context& io, ssl::context* tls)
{
  // The constructors differ, so the choice must be made at compile time. For tls_link, `tls` is
  // dereferenced and must not be null.
  if constexpr (std::is_same_v<Link, tls_link>)
    return std::make_unique<Link>(io, *tls);
  else
    return std::make_unique<Link>(io);
}

template <class Link>
asio::awaitable<boost::system::error_code> open_link(Link& ws, const ws_target& t)
{
  auto& sock = beast::get_lowest_layer(ws);
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), t.port);
  if (auto [ec] = co_await sock.async_connect(at, with_error); ec)
    co_return ec;
  // Small messages leave at once instead of waiting for earlier ones to be acknowledged. It has to
  // follow the connect, which opens the socket.
  sock.set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Link, tls_link>) {
    // Checking the chain alone would accept a certificate issued for another host; this also
    // requires it to name the address, and must be set before the handshake.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, with_error); ec)
      co_return ec;
  }
  ws.binary(true);
  // Each message goes out as a single frame.
  ws.auto_fragment(false);
  ws.read_message_max(message_limit);
  auto [ec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(t.port), "/bench", with_error);
  co_return ec;
}

// The template bodies are visible in this file alone, so a further link type needs its own lines
// here.
template std::unique_ptr<plain_link> make_link<plain_link>(asio::io_context&, ssl::context*);
template std::unique_ptr<tls_link> make_link<tls_link>(asio::io_context&, ssl::context*);
template asio::awaitable<boost::system::error_code> open_link<plain_link>(plain_link&, const ws_target&);
template asio::awaitable<boost::system::error_code> open_link<tls_link>(tls_link&, const ws_target&);
