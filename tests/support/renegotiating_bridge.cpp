/*
 * Runs one TLS session on a thread of its own and reports as text how the peer took a request to
 * renegotiate. The constructor loads the certificate and key and listens before it starts the
 * thread, so a client can connect as soon as it returns. serve() then works through its steps in
 * order, one error code carrying a failure onwards, and its result fulfils the promise.
 */
#include "support/renegotiating_bridge.hpp"

#include "support/raw_ws_server.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace asio = boost::asio;
using asio::ip::tcp;

renegotiating_bridge::renegotiating_bridge(const test_ca::issued& id) : tls_(asio::ssl::context::tls_server)
{
  tls_.use_certificate_chain(asio::buffer(id.cert_pem));
  tls_.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
  // Renegotiation exists up to TLS 1.2 only.
  SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  acceptor_.open(tcp::v4());
  // Port 0 has the system pick a free one; port() reads it back from the acceptor.
  acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor_.listen();
  thread_ = std::thread([this] { outcome_.set_value(serve()); });
}

renegotiating_bridge::~renegotiating_bridge()
{
  boost::system::error_code ignored;
  acceptor_.close(ignored);  // ends an accept still waiting
  thread_.join();
}

std::string renegotiating_bridge::serve()
{
  boost::system::error_code ec;
  asio::ssl::stream<tcp::socket> s(io_, tls_);
  acceptor_.accept(s.next_layer(), ec);
  if (!ec)
    s.handshake(asio::ssl::stream_base::server, ec);
  std::string in;
  // After a failed accept or TLS handshake the read is skipped, which leaves ec with that first
  // error for the message below.
  size_t head = ec ? 0 : asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
  if (ec)
    return "no session: " + ec.message();
  std::string key = field_value(in.substr(0, head), "Sec-WebSocket-Key");
  asio::write(s, asio::buffer(handshake_answer(key)), ec);

  // The program's first frame; then the request (a HelloRequest), and whatever comes next.
  char first[256];
  if (!ec)
    s.read_some(asio::buffer(first), ec);
  if (ec || SSL_renegotiate(s.native_handle()) != 1)
    return "no renegotiation asked: " + ec.message();
  // SSL_renegotiate only marks the session; this call sends the HelloRequest. The client's
  // reaction is met in the read that follows.
  s.handshake(asio::ssl::stream_base::server, ec);
  char more[256];
  if (!ec)
    s.read_some(asio::buffer(more), ec);
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_NO_RENEGOTIATION)
    return "refused";
  if (ec)
    return "failed otherwise: " + ec.message();
  // A successful read may be plain data from a client that ignored the request, and then the
  // renegotiation is still pending.
  return SSL_renegotiate_pending(s.native_handle()) ? "still pending" : "renegotiated";
}
