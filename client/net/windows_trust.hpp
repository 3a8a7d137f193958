#pragma once

#ifdef _WIN32

#include <openssl/ssl.h>

namespace ws {

// Hands the decision on every server certificate chain to Windows: its chain engine (with
// the roots it fetches on demand, its intermediate and disallowed stores) under its
// policy for TLS servers. The certificate's name is checked by OpenSSL, against the host
// name or address set in the SSL object's verification parameters, as on Linux.
void verify_with_windows(SSL_CTX* tls);

// Windows' verdict comes from a thread of its own: meanwhile the handshake stops with
// SSL_ERROR_WANT_RETRY_VERIFY, and goes on with SSL_connect once this is true.
bool chain_check_done(SSL* ssl);

}  // namespace ws

#endif
