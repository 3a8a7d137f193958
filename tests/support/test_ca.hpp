#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A certificate authority made during the test run, in the process: its key never leaves
// it, so what it issues is trusted only by a program whose SSL_CERT_FILE names cert_pem().
class test_ca {
public:
  struct leaf {
    std::vector<std::string> dns;  // subjectAltName DNS entries
    std::vector<std::string> ips;  // subjectAltName IP entries, "127.0.0.1" or "::1"
    bool expired = false;          // valid until yesterday rather than until tomorrow
    std::string ca_issuers_url{};  // where the issuer's certificate may be fetched (AIA), if set
  };

  struct issued {
    std::string cert_pem;  // the leaf alone: the program must know the authority itself
    std::string key_pem;
  };

  // A fresh P-256 key and a self-signed certificate whose subject is `name`.
  explicit test_ca(std::string_view name);

  // The authority whose certificate and key are these PEM texts, made before the run.
  // Throws std::runtime_error when either cannot be read.
  test_ca(std::string_view cert_pem, std::string_view key_pem);

  // The run's own authority when the run names one (BRIDGE_TEST_CA_CERT and
  // BRIDGE_TEST_CA_KEY, files made before any case starts), else a fresh one named
  // `name`. A system store that holds the run's authority is written once, before the
  // cases, rather than by each case while others read it (the Windows tests under Wine).
  static test_ca for_run(std::string_view name);
  test_ca(const test_ca&) = delete;
  test_ca& operator=(const test_ca&) = delete;
  ~test_ca();

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for `l`, with a key of its own. Throws std::runtime_error when
  // OpenSSL refuses a part of it.
  issued issue(const leaf& l) const;

private:
  struct keys;
  std::unique_ptr<keys> keys_;
  std::string cert_pem_;
};
