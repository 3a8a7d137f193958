#ifdef _WIN32

#include "net/windows_trust.hpp"

#include "net/limits.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <windows.h>
// The chain parameters' retrieval timeout is one of their later fields.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// wininet.h's, which the SSL chain policy takes as well.
#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

namespace ws {

namespace {

// Windows' verdict in OpenSSL's terms, so that the failure reads like any other.
long x509_error_for(DWORD status)
{
  switch (status) {
  case 0: return X509_V_OK;
  case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return X509_V_ERR_HOSTNAME_MISMATCH;
  case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
  case static_cast<DWORD>(CERT_E_CHAINING): return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  case static_cast<DWORD>(CERT_E_EXPIRED): return X509_V_ERR_CERT_HAS_EXPIRED;
  case static_cast<DWORD>(CERT_E_WRONG_USAGE): return X509_V_ERR_INVALID_PURPOSE;
  case static_cast<DWORD>(CRYPT_E_REVOKED): return X509_V_ERR_CERT_REVOKED;
  default: return X509_V_ERR_APPLICATION_VERIFICATION;
  }
}

PCCERT_CONTEXT add_to(HCERTSTORE store, X509* cert)
{
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  PCCERT_CONTEXT added = nullptr;
  if (n > 0)
    CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n), CERT_STORE_ADD_ALWAYS,
                                     &added);
  OPENSSL_free(der);
  return added;
}

using steady = std::chrono::steady_clock;

// What is left of the check's time, for the system's URL retrieval: at least 1 ms, as 0
// would ask for the system's own default (15 s per URL on Windows, none under Wine).
DWORD ms_left(steady::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7fffffff));
}

bool is_partial(PCCERT_CHAIN_CONTEXT chain)
{
  return chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN;
}

PCCERT_CHAIN_CONTEXT build_chain(PCCERT_CONTEXT leaf, HCERTSTORE extra, DWORD flags, DWORD timeout_ms)
{
  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  para.dwUrlRetrievalTimeout = timeout_ms;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  return CertGetCertificateChain(nullptr, leaf, nullptr, extra, &para, flags, nullptr, &chain) ? chain : nullptr;
}

// Fetches the certificate of `cert`'s issuer from the addresses `cert` names for it (its
// authority information access) into `extra`, within `deadline`. Done here rather than
// by the chain engine, whose own fetches have no limit we can set under Wine (and one of
// 15 s per address on Windows): a bridge that leaves out an intermediate certificate on
// a network that swallows the fetch would leave a thread blocked for good per dial.
bool fetch_issuer(PCCERT_CONTEXT cert, HCERTSTORE extra, steady::time_point deadline)
{
  auto* about = const_cast<CERT_CONTEXT*>(cert);
  DWORD size = 0;
  if (!CryptGetObjectUrl(URL_OID_CERTIFICATE_ISSUER, about, 0, nullptr, &size, nullptr, nullptr, nullptr))
    return false;
  std::vector<unsigned char> space(size);
  auto* urls = reinterpret_cast<CRYPT_URL_ARRAY*>(space.data());
  if (!CryptGetObjectUrl(URL_OID_CERTIFICATE_ISSUER, about, 0, urls, &size, nullptr, nullptr, nullptr))
    return false;
  for (DWORD i = 0; i < urls->cUrl && steady::now() < deadline; ++i) {
    void* got = nullptr;
    if (!CryptRetrieveObjectByUrlW(urls->rgwszUrl[i], CONTEXT_OID_CERTIFICATE, CRYPT_AIA_RETRIEVAL, ms_left(deadline),
                                   &got, nullptr, nullptr, nullptr, nullptr))
      continue;
    auto issuer = static_cast<PCCERT_CONTEXT>(got);
    bool added = CertAddCertificateContextToStore(extra, issuer, CERT_STORE_ADD_USE_EXISTING, nullptr);
    CertFreeCertificateContext(issuer);
    if (added)
      return true;
  }
  return false;
}

// The chain built from the server's certificates and the system's stores alone; then, for
// as long as it ends short of a root, with the missing issuer fetched; and last, when it
// ends in a root the system does not trust (yet), once more with the system allowed online,
// where Windows fetches the roots it trusts but has not stored. Every fetch ends by
// `deadline`.
PCCERT_CHAIN_CONTEXT chain_within(PCCERT_CONTEXT leaf, HCERTSTORE extra, steady::time_point deadline)
{
  PCCERT_CHAIN_CONTEXT chain = build_chain(leaf, extra, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, 0);
  for (int fetched = 0; chain && is_partial(chain) && fetched < chain_fetch_limit; ++fetched) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (!fetch_issuer(simple->rgpElement[simple->cElement - 1]->pCertContext, extra, deadline))
      break;
    CertFreeCertificateChain(chain);
    chain = build_chain(leaf, extra, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, 0);
  }
  if (chain && !is_partial(chain) && (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) &&
      steady::now() < deadline) {
    CertFreeCertificateChain(chain);
    chain = build_chain(leaf, extra, 0, ms_left(deadline));
  }
  return chain;
}

// The chain as the server sent it, built and judged by Windows: trust, validity, usage.
// The name is not Windows' to judge: its policy matches DNS names alone, and OpenSSL's
// check (check_name) treats names, wildcards and addresses as the Linux build does.
long judge(X509* leaf, STACK_OF(X509)* sent, steady::time_point deadline)
{
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!extra)
    return X509_V_ERR_APPLICATION_VERIFICATION;
  PCCERT_CONTEXT leaf_ctx = add_to(extra, leaf);
  for (int i = 0; i < sk_X509_num(sent); ++i)
    if (PCCERT_CONTEXT c = add_to(extra, sk_X509_value(sent, i)))
      CertFreeCertificateContext(c);

  long verdict = X509_V_ERR_APPLICATION_VERIFICATION;
  if (leaf_ctx) {
    if (PCCERT_CHAIN_CONTEXT chain = chain_within(leaf_ctx, extra, deadline)) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA tls_para{};
      tls_para.cbSize = sizeof tls_para;
      tls_para.dwAuthType = AUTHTYPE_SERVER;
      tls_para.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &tls_para;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
        verdict = x509_error_for(status.dwError);
      // A chain that ends short of a trusted root fails whatever the policy says: some
      // implementations of the policy (Wine's) let a partial chain pass.
      DWORD broken = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_SIGNATURE_VALID;
      if (verdict == X509_V_OK && (chain->TrustStatus.dwErrorStatus & broken))
        verdict = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(leaf_ctx);
  }
  CertCloseStore(extra, 0);
  return verdict;
}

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
    verdict = judge(leaf, sent, c.deadline);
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
