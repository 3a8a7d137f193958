#pragma once

#ifdef _WIN32

#include <openssl/ssl.h>

#include <string>

namespace ws {

// Hands the decision on every server certificate chain to Windows: its chain engine (with
// the roots it fetches on demand, its intermediate and disallowed stores) under its
// policy for TLS servers, which also checks the host name. OpenSSL's own verification
// is not used.
void verify_with_windows(SSL_CTX* tls);

// Windows' verdict comes from a thread of its own: meanwhile the handshake stops with
// SSL_ERROR_WANT_RETRY_VERIFY, and goes on with SSL_connect once this is true.
bool chain_check_done(SSL* ssl);

// The host name the policy checks the certificate against. The SSL object keeps a copy
// of its own, freed with it; false when that copy cannot be made.
bool expect_host(SSL* ssl, const std::string& host);

}  // namespace ws

#endif
