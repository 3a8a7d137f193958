#pragma once

#ifdef _WIN32

#include <openssl/ssl.h>

namespace ws {

// Hands the decision on every server certificate chain to Windows: its chain engine (with
// the roots it fetches on demand, its intermediate and disallowed stores) under its
// policy for TLS servers, which also checks the host name. OpenSSL's own verification
// is not used.
void verify_with_windows(SSL_CTX* tls);

// The host name the policy checks the certificate against. `host` must outlive the
// handshake.
void expect_host(SSL* ssl, const char* host);

}  // namespace ws

#endif
