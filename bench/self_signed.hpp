#pragma once

#include <string>
#include <string_view>

// A certificate made at run time for the echo bridge's wss: a fresh P-256 key and a
// self-signed certificate for one IP address, valid for a day. Whoever trusts the
// certificate file (SSL_CERT_FILE for the relay) trusts this bridge and no other.
struct self_signed {
  std::string cert_pem;
  std::string key_pem;
};

// Throws std::runtime_error when OpenSSL refuses a step.
self_signed make_self_signed(std::string_view ip);
