/*
 * Derives and holds one direction's TLS 1.3 record keys for the three suites in kSuites. make()
 * checks the suite code and the secret's length, and the constructor derives key and IV with
 * HKDF-Expand-Label and loads the key into a cipher context set to seal or open. start_record()
 * must run before each record to put its nonce into the context; update() replaces the secret with
 * its successor and derives everything again from sequence zero.
 */
#include "tls/traffic_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace vardune::tls {

struct TrafficKeys::Suite {
  std::uint16_t code;
  const EVP_CIPHER* (*cipher)();
  std::size_t key_length;
  const char* digest;
  std::size_t hash_length;  // of the digest: the length of every traffic secret
};

namespace {

// The suites a TLS 1.3 client offers by default; any other (the CCM ones) stays with the library.
const TrafficKeys::Suite kSuites[] = {
    {0x1301, &EVP_aes_128_gcm, 16, "SHA256", 32},
    {0x1302, &EVP_aes_256_gcm, 32, "SHA384", 48},
    {0x1303, &EVP_chacha20_poly1305, 32, "SHA256", 32},
};

// A null result for any other code makes make() fail.
const TrafficKeys::Suite* find_suite(std::uint16_t code) {
  for (const auto& suite : kSuites)
    if (suite.code == code) return &suite;
  return nullptr;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context: out.size() bytes of `secret` for `label`.
bool expand_label(const char* digest, std::span<const unsigned char> secret, std::string_view label,
                  std::span<unsigned char> out) {
  // HkdfLabel layout: two-byte output length, one-byte label length, "tls13 " plus the label, and
  // a zero-length context; a 16-byte key gives 0x00 0x10, 9, "tls13 key", 0.
  std::string info;
  info.push_back(static_cast<char>(out.size() >> 8));
  info.push_back(static_cast<char>(out.size() & 0xff));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back('\0');  // the context: none

  // Fetched once: a fetch looks the algorithm up by name, and every connection derives its keys.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  // Expand only: a traffic secret is already a pseudorandom key, so HKDF's extract step is
  // skipped.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

std::unique_ptr<TrafficKeys> TrafficKeys::make(std::uint16_t code, std::span<const unsigned char> secret, bool seal) {
  const Suite* suite = find_suite(code);
  // Every traffic secret is exactly the digest's length, e.g. 48 bytes for 0x1302.
  if (!suite || secret.size() != suite->hash_length) return nullptr;
  std::unique_ptr<TrafficKeys> keys(new TrafficKeys(*suite, secret, seal));
  if (!keys->ready_) return nullptr;
  return keys;
}

TrafficKeys::TrafficKeys(const Suite& suite, std::span<const unsigned char> secret, bool seal)
    : suite_(suite), seal_(seal), secret_(secret.begin(), secret.end()), cipher_(EVP_CIPHER_CTX_new()) {
  ready_ = cipher_ && set_keys();
}

TrafficKeys::~TrafficKeys() {
  // The secret and IV are wiped before their memory goes.
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_, sizeof iv_);
  EVP_CIPHER_CTX_free(cipher_);
}

bool TrafficKeys::set_keys() {
  // 32 bytes fits the longest key in kSuites; only key_length of it is used, and it is wiped after
  // loading.
  unsigned char key[32];
  const bool ok = expand_label(suite_.digest, secret_, "key", {key, suite_.key_length}) &&
                  expand_label(suite_.digest, secret_, "iv", iv_) &&
                  EVP_CipherInit_ex(cipher_, suite_.cipher(), nullptr, key, nullptr, seal_ ? 1 : 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  // Fresh keys start a fresh sequence, so after update() records count from zero again.
  sequence_ = 0;
  return ok;
}

bool TrafficKeys::update() {
  std::vector<unsigned char> next(secret_.size());
  // The old secret is wiped before the swap, and set_keys() only runs if this expansion succeeded.
  ready_ = expand_label(suite_.digest, secret_, "traffic upd", next);
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.swap(next);
  ready_ = ready_ && set_keys();
  return ready_;
}

bool TrafficKeys::start_record() {
  // The last sequence number is never used: reaching it clears ready_ and refuses the record.
  if (!ready_ || sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    ready_ = false;
    return false;
  }
  unsigned char nonce[sizeof iv_];
  std::memcpy(nonce, iv_, sizeof nonce);
  // The sequence number is XORed big-endian into the IV's last eight bytes: record 1 flips the
  // lowest bit of the last byte, record 258 (0x0102) changes the last two bytes.
  for (int i = 0; i < 8; ++i) nonce[sizeof nonce - 1 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
  ++sequence_;
  // -1 keeps the context's direction and key and changes only the nonce.
  ready_ = EVP_CipherInit_ex(cipher_, nullptr, nullptr, nullptr, nonce, -1) == 1;
  OPENSSL_cleanse(nonce, sizeof nonce);
  return ready_;
}

}  // namespace vardune::tls
