/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. An authority is
 * either generated and self-signed or read from PEM, and it then signs leaf certificates that each
 * get a new key. Both kinds go through the same steps: make_cert fills in the names, dates and
 * public key, add_ext appends extensions, and sign comes last because the signature covers all of
 * that. OpenSSL failures that are checked go through one helper that throws std::runtime_error,
 * and the smart pointers free what was built so far.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Kept short: a day either side of now is all a test run needs.
constexpr long day = 24 * 60 * 60;

void check(bool ok, const char* what)
{
  if (!ok)
    throw std::runtime_error(std::string("test_ca: ") + what + " failed");
}

pkey_ptr new_key()
{
  pkey_ptr k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// Serials must differ between the certificates one authority issues, and the run's own
// authority issues in many processes: random ones, 63 bits, positive.
uint64_t new_serial()
{
  // The shift clears the top bit and the final OR rules out zero: a draw of 0 becomes 1, and one
  // with all bits set becomes 2^63 - 1.
  uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "RAND_bytes");
  return (serial >> 1) | 1;
}

// `value` is in OpenSSL's configuration syntax. The context supplies what some values are computed
// from: "hash" digests the public key of `cert`, so that key must be set already, and "keyid"
// takes the key identifier of `issuer`.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value)
{
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed here in either case, before the check that
  // may throw.
  X509_EXTENSION_free(ext);
  check(added, "X509_add_ext");
}

// An unsigned certificate for `key` named `name`, issued by `issuer` (itself when null).
x509_ptr make_cert(EVP_PKEY* key, const std::string& name, X509* issuer, bool expired)
{
  x509_ptr cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), new_serial());
  // The two offsets move together: an expired certificate ran from two days ago to one day ago,
  // any other runs from yesterday to tomorrow.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : day);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1,
        "X509_NAME_add_entry_by_txt");
  // The subject must be complete by now, since a self-signed certificate copies it as its issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  return cert;
}

// Whether both halves of an ECDSA signature take the full size of the curve's field.
bool full_length_signature(const X509* cert, EVP_PKEY* key)
{
  // An authority read from PEM may have a key of another type, whose signature has no r and s to
  // measure.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
    return true;
  // Rounded up to whole bytes: 256 bits give 32. BN_num_bytes leaves out leading zero bytes, so an
  // r with one counts as 31 and fails the comparison.
  int full = (EVP_PKEY_get_bits(key) + 7) / 8;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy and the certificate's own
  // stays put.
  const unsigned char* p = sig->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, sig->length), ECDSA_SIG_free);
  check(es != nullptr, "d2i_ECDSA_SIG");
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(es.get(), &r, &s);
  return BN_num_bytes(r) == full && BN_num_bytes(s) == full;
}

// Signed again until neither half of the signature is short: Wine's certificate chain
// check (the .exe's tests run under Wine) fails a signature whose r or s has a leading
// zero byte, about one in 128 of them, which OpenSSL accepts as the standard says. Each signing
// draws a new nonce, so a few tries do.
void sign(X509* cert, EVP_PKEY* key)
{
  for (int tries = 0;; ++tries) {
    check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
    if (full_length_signature(cert, key))
      return;
    check(tries < 64, "a full-length signature");
  }
}

std::string pem_of(X509* cert)
{
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY* key)
{
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The BIO reads the caller's bytes in place, without a copy, so `pem` must outlive it. The length
// is passed along, so no terminating null is needed.
std::unique_ptr<BIO, decltype(&BIO_free)> bio_of(std::string_view pem)
{
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  check(bio != nullptr, "BIO_new_mem_buf");
  return bio;
}

std::string file_text(const char* path)
{
  std::ifstream in(path, std::ios::binary);
  check(in.good(), (std::string("opening ") + path).c_str());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The null initialisers are required: a unique_ptr whose deleter is a function pointer has no
// default constructor.
struct test_ca::keys {
  pkey_ptr key{nullptr, EVP_PKEY_free};
  x509_ptr cert{nullptr, X509_free};
};

test_ca::test_ca(std::string_view name) : keys_(std::make_unique<keys>())
{
  keys_->key = new_key();
  keys_->cert = make_cert(keys_->key.get(), std::string(name), nullptr, false);
  X509* c = keys_->cert.get();
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  sign(c, keys_->key.get());
  cert_pem_ = pem_of(c);
}

test_ca::test_ca(std::string_view cert_pem, std::string_view key_pem) : keys_(std::make_unique<keys>())
{
  keys_->cert = x509_ptr(PEM_read_bio_X509(bio_of(cert_pem).get(), nullptr, nullptr, nullptr), X509_free);
  check(keys_->cert != nullptr, "reading the authority's certificate");
  keys_->key = pkey_ptr(PEM_read_bio_PrivateKey(bio_of(key_pem).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(keys_->key != nullptr, "reading the authority's key");
  check(X509_check_private_key(keys_->cert.get(), keys_->key.get()) == 1, "matching the authority's key");
  // Written out again from the parsed certificate, so text around it in the input is not carried
  // over.
  cert_pem_ = pem_of(keys_->cert.get());
}

test_ca test_ca::for_run(std::string_view name)
{
  const char* cert_file = std::getenv("BRIDGE_TEST_CA_CERT");
  const char* key_file = std::getenv("BRIDGE_TEST_CA_KEY");
  // Both variables must be set and non-empty; with just one of them, a fresh authority is made.
  // `name` plays no part when the files are used.
  if (!cert_file || !*cert_file || !key_file || !*key_file)
    return test_ca(name);
  return test_ca(file_text(cert_file), file_text(key_file));
}

// Defined here, where `keys` is a complete type, as unique_ptr needs in order to delete it.
test_ca::~test_ca() = default;

test_ca::issued test_ca::issue(const leaf& l) const
{
  pkey_ptr key = new_key();
  std::string name = !l.dns.empty() ? l.dns.front() : !l.ips.empty() ? l.ips.front() : "test server";
  x509_ptr cert = make_cert(key.get(), name, keys_->cert.get(), l.expired);
  X509* c = cert.get();
  X509* ca = keys_->cert.get();
  add_ext(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(c, ca, NID_ext_key_usage, "serverAuth");
  add_ext(c, ca, NID_authority_key_identifier, "keyid");
  std::string alt;
  for (const auto& d : l.dns)
    alt += (alt.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : l.ips)
    alt += (alt.empty() ? "" : ",") + ("IP:" + ip);
  if (!alt.empty())
    add_ext(c, ca, NID_subject_alt_name, alt);
  if (!l.ca_issuers_url.empty())
    add_ext(c, ca, NID_info_access, "caIssuers;URI:" + l.ca_issuers_url);
  // Signed with the authority's key, while the key returned is the leaf's own.
  sign(c, keys_->key.get());
  return {pem_of(c), pem_of(key.get())};
}
