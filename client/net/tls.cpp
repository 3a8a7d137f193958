#include "net/tls.hpp"

#include "base/ip_literal.hpp"
#include "base/quote.hpp"
#include "net/tls_stream.hpp"
#include "net/windows_trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace asio = boost::asio;


namespace ws {

namespace {

// Never destroyed: freeing it takes OpenSSL's locks, and on Windows the exit handlers run
// after Ctrl+C or a closed window has ended the thread that may hold them.
asio::ssl::context& client_context()
{
  static asio::ssl::context& tls = *[] {
    auto* made = new asio::ssl::context(asio::ssl::context::tls_client);
    asio::ssl::context& c = *made;
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_3_VERSION);
    // Every session is a fresh TLS session: nothing is cached or resumed.
    SSL_CTX_set_session_cache_mode(c.native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c.native_handle(), SSL_OP_NO_TICKET);
    // Idle sessions give their buffers back.
    SSL_CTX_set_mode(c.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // A bridge that hangs up without TLS's closing alert has ended its stream, not broken
    // the session: our close frame can still go out. Frames carry their own lengths, so a
    // cut can never pass for a whole message.
    SSL_CTX_set_options(c.native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A renegotiation would run the certificate check again in the middle of the relay,
    // on a server's whim; the bridge has no use for it.
    SSL_CTX_set_options(c.native_handle(), SSL_OP_NO_RENEGOTIATION);
#ifdef _WIN32
    verify_with_windows(c.native_handle());
#else
    c.set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
#endif
    c.set_verify_mode(asio::ssl::verify_peer);
    return made;
  }();
  return tls;
}

std::string without_trailing_dot(std::string host)
{
  if (!host.empty() && host.back() == '.')
    host.pop_back();
  return host;
}

// The name the certificate must be valid for, and the one sent as server name indication
// (none for an address). False when OpenSSL cannot take it: then nothing would be checked.
bool expect_name(SSL* ssl, const std::string& host)
{
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
             : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                 X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

void init_tls_library()
{
#ifdef _WIN32
  // The first initialisation decides: later ones (Asio's, a dial's) ask for the
  // configuration in vain. No exit handler either: Ctrl+C and a closed window run the
  // exit handlers after every other thread has been ended, perhaps holding OpenSSL's
  // locks, which OPENSSL_cleanup would wait for.
  constexpr uint64_t how = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;
  OPENSSL_init_crypto(how, nullptr);
  OPENSSL_init_ssl(how, nullptr);
#endif
}

asio::awaitable<error> tls_handshake(const context& ctx, transport& t, const std::string& host_text)
{
  std::string host = without_trailing_dot(host_text);
  auto& stream = t.use_tls(client_context().native_handle());

  // An empty name would switch the name check off, and any trusted certificate would do.
  if (host.empty())
    co_return error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  if (!expect_name(stream.native_handle(), host))
    co_return error("tls: cannot check the certificate for host " + quote(host));

  auto drop = close_on_end(ctx, t);
  auto hec = co_await stream.handshake();
  if (ctx.ended())
    co_return ctx.err();
  if (!hec)
    co_return error{};
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK)
    co_return error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  co_return error("tls: " + os_text(hec));
}

}  // namespace ws
