#ifdef _WIN32

#include "net/windows_chain.hpp"

#include "net/limits.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <windows.h>
// The chain parameters' retrieval timeout is one of their later fields.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <wincrypt.h>

#include <algorithm>
#include <vector>

// wininet.h's, which the SSL chain policy takes as well.
#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

namespace ws {

namespace {

using steady = std::chrono::steady_clock;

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

// `engine` null: the process's default one.
PCCERT_CHAIN_CONTEXT build_chain(HCERTCHAINENGINE engine, PCCERT_CONTEXT leaf, HCERTSTORE extra, DWORD flags,
                                 DWORD timeout_ms)
{
  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  para.dwUrlRetrievalTimeout = timeout_ms;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  return CertGetCertificateChain(engine, leaf, nullptr, extra, &para, flags, nullptr, &chain) ? chain : nullptr;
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
// still ends short of a trusted root, once more with the system allowed online but for
// issuers, where Windows fetches the roots it trusts but has not stored. Every fetch ends
// by `deadline`. (Wine's engine fetches issuers whatever the flag says, without a limit:
// by then the check's own fetch has used the time, or found the address quick to fail.)
PCCERT_CHAIN_CONTEXT chain_within(HCERTCHAINENGINE engine, PCCERT_CONTEXT leaf, HCERTSTORE extra,
                                  steady::time_point deadline)
{
  PCCERT_CHAIN_CONTEXT chain = build_chain(engine, leaf, extra, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, 0);
  for (int fetched = 0; chain && is_partial(chain) && fetched < chain_fetch_limit; ++fetched) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (!fetch_issuer(simple->rgpElement[simple->cElement - 1]->pCertContext, extra, deadline))
      break;
    CertFreeCertificateChain(chain);
    chain = build_chain(engine, leaf, extra, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, 0);
  }
  DWORD unrooted = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT;
  if (chain && (chain->TrustStatus.dwErrorStatus & unrooted) && steady::now() < deadline) {
    // The issuers are all fetched that can be; Windows may still fetch a root it trusts
    // (its automatic root update), which needs it online.
    CertFreeCertificateChain(chain);
    chain = build_chain(engine, leaf, extra, CERT_CHAIN_DISABLE_AIA, ms_left(deadline));
  }
  return chain;
}

// The chain's verdict by `engine`; X509_V_ERR_APPLICATION_VERIFICATION when the engine
// itself failed, or gave a status that is no verdict we know on a certificate.
long verdict_by(HCERTCHAINENGINE engine, PCCERT_CONTEXT leaf_ctx, HCERTSTORE extra, steady::time_point deadline)
{
  long verdict = X509_V_ERR_APPLICATION_VERIFICATION;
  if (PCCERT_CHAIN_CONTEXT chain = chain_within(engine, leaf_ctx, extra, deadline)) {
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
  return verdict;
}

}  // namespace

long judge_chain(X509* leaf, STACK_OF(X509)* sent, steady::time_point deadline)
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
    verdict = verdict_by(nullptr, leaf_ctx, extra, deadline);
    // The engine failed rather than judged: seen under Wine, now and then, on a valid chain
    // from a root long in the store, with nothing writing the stores. Once more, with an
    // engine of its own, which opens the system's stores afresh; a chain that is really
    // bad gets the same verdict again.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    HCERTCHAINENGINE fresh = nullptr;
    if (verdict == X509_V_ERR_APPLICATION_VERIFICATION && steady::now() < deadline &&
        CertCreateCertificateChainEngine(&config, &fresh)) {
      verdict = verdict_by(fresh, leaf_ctx, extra, deadline);
      CertFreeCertificateChainEngine(fresh);
    }
    CertFreeCertificateContext(leaf_ctx);
  }
  CertCloseStore(extra, 0);
  return verdict;
}

}  // namespace ws

#endif
