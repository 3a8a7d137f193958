#pragma once

#ifdef _WIN32

#include <openssl/x509.h>

#include <chrono>

namespace ws {

// Windows' verdict, in OpenSSL's terms, on the chain a server sent: built by its chain
// engine from `leaf`, `sent` and its stores, and judged under its policy for TLS servers
// (trust, validity, usage). The name is not judged here: Windows' policy matches DNS names
// alone, and the caller has OpenSSL check it as on Linux. A missing issuer is fetched from
// the address its certificate names, and every fetch ends by `deadline`. Blocks: run it
// off the relay's thread.
long judge_chain(X509* leaf, STACK_OF(X509)* sent, std::chrono::steady_clock::time_point deadline);

}  // namespace ws

#endif
