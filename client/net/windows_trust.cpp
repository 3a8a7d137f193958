#ifdef _WIN32

#include "net/windows_trust.hpp"

#include "net/limits.hpp"
#include "net/windows_chain.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ws {

namespace {

using steady = std::chrono::steady_clock;

// The name check OpenSSL's own verification makes, which the Linux build relies on: the
// host name, or the IP address, that the dialler set in the connection's parameters, under
// its flags. OpenSSL hands the verification callback a copy of those parameters.
long check_name(X509_STORE_CTX* store, X509* leaf)
{
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  unsigned flags = X509_VERIFY_PARAM_get_hostflags(param);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0))
    return X509_check_host(leaf, host, 0, flags, nullptr) == 1 ? X509_V_OK : X509_V_ERR_HOSTNAME_MISMATCH;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  long verdict = ip && X509_check_ip_asc(leaf, ip, flags) == 1 ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH;
  OPENSSL_free(ip);
  return verdict;
}

// A chain check under way or done, shared by the handshake and the thread that runs it.
// The thread works on copies of the certificates, so that it may outlive the connection
// that asked: a dial whose deadline passes does not wait for it. It ends by `deadline`,
// the TLS step's limit from its start, give or take what the system takes to give up.
struct chain_check {
  steady::time_point deadline;
  std::vector<unsigned char> leaf;
  std::vector<std::vector<unsigned char>> sent;
  std::atomic<bool> done{false};
  long verdict = X509_V_ERR_APPLICATION_VERIFICATION;  // written before `done`
};

std::vector<unsigned char> der_of(X509* cert)
{
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::vector<unsigned char> out;
  if (n > 0)
    out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

X509* from_der(const std::vector<unsigned char>& der)
{
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Rebuilds the certificates from their copies and asks Windows.
long run_check(const chain_check& c)
{
  X509* leaf = from_der(c.leaf);
  STACK_OF(X509)* sent = sk_X509_new_null();
  long verdict = X509_V_ERR_APPLICATION_VERIFICATION;
  if (leaf && sent) {
    for (const auto& der : c.sent)
      if (X509* cert = from_der(der); cert && !sk_X509_push(sent, cert))
        X509_free(cert);
    verdict = judge_chain(leaf, sent, c.deadline);
  }
  sk_X509_pop_free(sent, X509_free);
  X509_free(leaf);
  return verdict;
}

void free_check(void*, void* check, CRYPTO_EX_DATA*, int, long, void*)
{
  delete static_cast<std::shared_ptr<chain_check>*>(check);
}

int check_slot()
{
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_check);
  return slot;
}

// CertGetCertificateChain may fetch intermediates and revocation lists over the network
// for as long as it likes, and the relay has one thread. So the first call starts the
// check on a thread of its own and has OpenSSL pause the handshake (SSL_set_retry_verify,
// with a return of 1: OpenSSL 3.0 only pauses for a callback that did not fail); the
// handshake polls until the verdict is in and calls again, and this call gives it.
int verify_chain(X509_STORE_CTX* store, void*)
{
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!ssl || !leaf) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto* held = static_cast<std::shared_ptr<chain_check>*>(SSL_get_ex_data(ssl, check_slot()));
  if (held) {
    std::shared_ptr<chain_check> check = *held;
    if (!check->done) {
      SSL_set_retry_verify(ssl);
      return 1;
    }
    long verdict = check->verdict == X509_V_OK ? check_name(store, leaf) : check->verdict;
    X509_STORE_CTX_set_error(store, static_cast<int>(verdict));
    return verdict == X509_V_OK;
  }

  auto check = std::make_shared<chain_check>();
  check->deadline = steady::now() + tls_limit;
  check->leaf = der_of(leaf);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; i < sk_X509_num(sent); ++i)
    check->sent.push_back(der_of(sk_X509_value(sent, i)));
  auto* slot = new std::shared_ptr<chain_check>(check);
  if (SSL_set_ex_data(ssl, check_slot(), slot) != 1) {
    delete slot;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  try {
    std::thread([check] {
      check->verdict = run_check(*check);
      check->done = true;
    }).detach();
  } catch (const std::system_error&) {
    check->verdict = run_check(*check);  // no thread to be had: the check runs here
    check->done = true;
  }
  SSL_set_retry_verify(ssl);
  return 1;
}

}  // namespace

void verify_with_windows(SSL_CTX* tls)
{
  SSL_CTX_set_cert_verify_callback(tls, verify_chain, nullptr);
}

bool chain_check_done(SSL* ssl)
{
  auto* held = static_cast<std::shared_ptr<chain_check>*>(SSL_get_ex_data(ssl, check_slot()));
  return !held || (*held)->done;
}

}  // namespace ws

#endif
