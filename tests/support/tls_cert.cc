/*
 * Makes throw-away certificates with OpenSSL for test servers: a fresh P-256 key, a certificate
 * built by one shared helper that either signs itself or is signed by a given issuer, and PEM text
 * written out through memory BIOs. make_self_signed_cert makes one self-signed certificate.
 * make_ca_signed_cert first makes an authority certificate, then a server certificate that it
 * signs, with the names and times taken from a CertShape. Keys, certificates, BIOs and extensions
 * are held in unique_ptrs whose deleters call the matching OpenSSL free function, so each early
 * error return releases them. A failure becomes an Error carrying the text of OpenSSL's oldest
 * queued error.
 */
#include "support/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace vardune::fake {

namespace {

// Lets a unique_ptr release an OpenSSL object through the library's own free function, given as a
// template value, so one deleter type serves keys, certificates, BIOs and extensions alike.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Takes the oldest queued OpenSSL error, keeping "unknown error" when the queue is empty, and then
// clears the queue, so a later failure does not report a cause left over from this one.
Error openssl_error(const char* what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(what) + ": " + buf);
}

// BIO_get_mem_data gives a pointer into the BIO's own buffer, valid only while the BIO lives, so
// the bytes are copied into a string before the caller frees the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

/// A certificate for `key` named `common_name`, with the extensions given as OpenSSL's
/// configuration text, signed by `issuer` with `issuer_key` (itself when both are null).
Result<CertPtr> make_cert(EVP_PKEY* key, const char* common_name,
                          const std::vector<std::pair<int, const char*>>& extensions, X509* issuer = nullptr,
                          EVP_PKEY* issuer_key = nullptr, long valid_from = -3600,
                          long valid_until = 7L * 24 * 3600) {
  CertPtr cert(X509_new());
  if (!cert) return openssl_error("Could not make a test certificate");

  // A random 64-bit serial with its top bit cleared, so the ASN.1 integer stays positive: a first
  // byte of 0xC3 becomes 0x43.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  // The version field counts from zero, so 2 makes an X.509 v3 certificate, the version that
  // carries extensions.
  X509_set_version(cert.get(), 2);
  // Validity is measured in seconds from now: with the defaults, from 3600 seconds ago (an hour)
  // to 604800 seconds ahead (7 × 24 × 3600, a week).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_until);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // With no issuer the certificate signs itself: its own subject becomes the issuer name and its
  // own key signs it.
  if (!issuer) {
    issuer = cert.get();
    issuer_key = key;
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  // The context names the issuer and the subject, so that values such as "hash" and "keyid" can be
  // derived from their keys; no configuration database is used.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // An extension text that OpenSSL cannot parse, or cannot add, ends the whole certificate with
    // an error.
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) return openssl_error("Could not name the test certificate");
  }
  // Signing comes last, after every field and extension has been set, because any change made
  // after signing would no longer match the signature.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) return openssl_error("Could not sign the test certificate");
  return cert;
}

// The subjectAltName of the self-signed certificate: both loopback addresses and localhost, the
// same names as CertShape's default.
constexpr const char* kServerNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

Result<std::string> cert_text(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return openssl_error("Could not write the test certificate");
  return drain(bio.get());
}

Result<std::string> key_text(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted: no cipher, no passphrase and no callback.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return openssl_error("Could not write the test key");
  }
  return drain(bio.get());
}

}  // namespace

// Both PEM texts are written before either result is checked; when both fail, the certificate's
// error is the one reported.
Result<SelfSignedCert> make_self_signed_cert() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return openssl_error("Could not make a test key");
  auto cert = make_cert(key.get(), "vardune test relay", {{NID_subject_alt_name, kServerNames}});
  if (!cert) return std::move(cert).error();
  auto cert_pem = cert_text(cert->get());
  auto key_pem = key_text(key.get());
  if (!cert_pem) return std::move(cert_pem).error();
  if (!key_pem) return std::move(key_pem).error();
  return SelfSignedCert{std::move(*cert_pem), std::move(*key_pem)};
}

// Both keys are made up front. The authority gets CA:TRUE and may sign certificates; the server
// certificate is not a CA, is limited to serverAuth, names its authority by key identifier, and
// takes its names and times from the shape.
Result<CaSignedCert> make_ca_signed_cert(const CertShape& shape) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return openssl_error("Could not make a test key");
  auto ca = make_cert(ca_key.get(), "vardune test authority",
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::move(ca).error();
  auto cert = make_cert(key.get(), "vardune test relay",
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_authority_key_identifier, "keyid"},
                         {NID_subject_alt_name, shape.names.c_str()}},
                        ca->get(), ca_key.get(), shape.valid_from, shape.valid_until);
  if (!cert) return std::move(cert).error();
  auto ca_pem = cert_text(ca->get());
  auto cert_pem = cert_text(cert->get());
  auto key_pem = key_text(key.get());
  if (!ca_pem) return std::move(ca_pem).error();
  if (!cert_pem) return std::move(cert_pem).error();
  if (!key_pem) return std::move(key_pem).error();
  return CaSignedCert{std::move(*ca_pem), std::move(*cert_pem), std::move(*key_pem)};
}

// Valid from fourteen days ago until one day ago, so the time check fails even though the
// authority is trusted.
CertShape expired_shape() { return {.valid_from = -14L * 24 * 3600, .valid_until = -24L * 3600}; }

CertShape not_yet_valid_shape() { return {.valid_from = 24L * 3600, .valid_until = 14L * 24 * 3600}; }

CertShape other_name_shape() { return {.names = "DNS:elsewhere.example,IP:192.0.2.1"}; }

// Reads the first certificate in ca_pem and formats its subject hash as eight hex digits plus
// ".0". Text holding no readable certificate gives the fixed name "unreadable.0".
std::string hashed_name(const std::string& ca_pem) {
  BioPtr bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return "unreadable.0";
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  return name;
}

// The chain is loaded first, and the key only if that worked, so one error code covers both steps.
// On success only the certificate's PEM is returned; the key stays in the context.
Result<std::string> load_self_signed_cert(boost::asio::ssl::context& server) {
  auto cert = make_self_signed_cert();
  if (!cert) return std::move(cert).error();
  boost::system::error_code ec;
  server.use_certificate_chain(boost::asio::buffer(cert->cert_pem), ec);
  if (!ec) server.use_private_key(boost::asio::buffer(cert->key_pem), boost::asio::ssl::context::pem, ec);
  if (ec) return Error("cannot load the test certificate: " + ec.message());
  return std::move(cert->cert_pem);
}

}  // namespace vardune::fake
