/*
 * Builds a key and a certificate signed with that same key, wholly in memory, and returns both as
 * PEM text. The order of steps matters: the subject name is filled before it is copied as issuer,
 * the public key is set before the extension that hashes it, and signing comes last because it
 * covers everything before it. Owning pointers free the OpenSSL objects when a step throws.
 */
#include "self_signed.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace {

// The free function is part of the type, so the deleter holds no state. It must return void, which
// BIO_free_all does and BIO_free does not.
template <class T, void (*Free)(T*)>
struct freer {
  void operator()(T* p) const { Free(p); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using cert_ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, freer<X509_EXTENSION, X509_EXTENSION_free>>;
using bio_ptr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;

void check(bool ok, const char* step)
{
  if (!ok)
    throw std::runtime_error(std::string("self-signed certificate: ") + step);
}

void add_extension(X509* cert, int nid, const std::string& value)
{
  // The certificate is passed as both issuer and subject because it signs itself; "hash" takes the
  // public key from the subject. X509_add_ext stores a copy, so ext still frees its own.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ext_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// `key` must agree with what `what` points to, since the cast is unchecked. The private key is
// written unencrypted, and the text is copied out because the buffer belongs to the BIO.
std::string pem_of(bool key, void* what)
{
  bio_ptr bio(BIO_new(BIO_s_mem()));
  bool ok = key ? PEM_write_bio_PrivateKey(bio.get(), static_cast<EVP_PKEY*>(what), nullptr, nullptr, 0, nullptr, nullptr)
                : PEM_write_bio_X509(bio.get(), static_cast<X509*>(what));
  check(ok, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

self_signed make_self_signed(std::string_view ip)
{
  key_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");

  cert_ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  check(cert && X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench echo bridge"),
                             -1, -1, 0);
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // A client dialling an IP address matches it against this entry, not against the common name.
  add_extension(cert.get(), NID_subject_alt_name, "IP:" + std::string(ip));
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  return {pem_of(false, cert.get()), pem_of(true, key.get())};
}
