#include "tls/record_sealer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace vardune::tls {

struct RecordSealer::Suite {
  std::uint16_t code;
  const EVP_CIPHER* (*cipher)();
  std::size_t key_length;
  const char* digest;
  std::size_t hash_length;  // of the digest: the length of every traffic secret
};

namespace {

constexpr std::size_t kTagLength = 16;

// The suites a TLS 1.3 client offers by default; any other (the CCM ones) stays with the library.
const RecordSealer::Suite kSuites[] = {
    {0x1301, &EVP_aes_128_gcm, 16, "SHA256", 32},
    {0x1302, &EVP_aes_256_gcm, 32, "SHA384", 48},
    {0x1303, &EVP_chacha20_poly1305, 32, "SHA256", 32},
};

const RecordSealer::Suite* find_suite(std::uint16_t code) {
  for (const auto& suite : kSuites)
    if (suite.code == code) return &suite;
  return nullptr;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context: out.size() bytes of `secret` for `label`.
bool expand_label(const char* digest, std::span<const unsigned char> secret, std::string_view label,
                  std::span<unsigned char> out) {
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

std::unique_ptr<RecordSealer> RecordSealer::make(std::uint16_t code, std::span<const unsigned char> secret) {
  const Suite* suite = find_suite(code);
  if (!suite || secret.size() != suite->hash_length) return nullptr;
  std::unique_ptr<RecordSealer> sealer(new RecordSealer(*suite, secret));
  if (!sealer->ready_) return nullptr;
  return sealer;
}

RecordSealer::RecordSealer(const Suite& suite, std::span<const unsigned char> secret)
    : suite_(suite), secret_(secret.begin(), secret.end()), cipher_(EVP_CIPHER_CTX_new()) {
  ready_ = cipher_ && set_keys();
}

RecordSealer::~RecordSealer() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_, sizeof iv_);
  EVP_CIPHER_CTX_free(cipher_);
}

bool RecordSealer::set_keys() {
  unsigned char key[32];
  const bool ok = expand_label(suite_.digest, secret_, "key", {key, suite_.key_length}) &&
                  expand_label(suite_.digest, secret_, "iv", iv_) &&
                  EVP_EncryptInit_ex(cipher_, suite_.cipher(), nullptr, key, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof key);
  sequence_ = 0;
  return ok;
}

bool RecordSealer::update_key() {
  std::vector<unsigned char> next(secret_.size());
  ready_ = expand_label(suite_.digest, secret_, "traffic upd", next);
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.swap(next);
  ready_ = ready_ && set_keys();
  return ready_;
}

void RecordSealer::Sink::append(const char* data, std::size_t n) {
  while (n > 0) {
    const std::span<char> space = room();
    const std::size_t k = std::min(n, space.size());
    std::memcpy(space.data(), data, k);
    commit(k);
    data += k;
    n -= k;
  }
}

bool RecordSealer::encrypt(const char* data, std::size_t n, Sink& sink) {
  while (n > 0) {
    const std::span<char> room = sink.room();
    const int k = static_cast<int>(std::min(n, room.size()));
    int out = 0;
    // Both ciphers run as stream ciphers here: every byte in gives a byte out at once, so a record
    // may run across the sink's blocks.
    if (EVP_EncryptUpdate(cipher_, reinterpret_cast<unsigned char*>(room.data()), &out,
                          reinterpret_cast<const unsigned char*>(data), k) != 1 ||
        out != k)
      return false;
    sink.commit(static_cast<std::size_t>(k));
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool RecordSealer::seal(unsigned char type, std::string_view plaintext, Sink& sink) {
  // A sequence number must never come round again under one key: that would reuse a nonce.
  if (!ready_ || plaintext.size() > kMaxPlaintext || sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    ready_ = false;
    return false;
  }
  const std::size_t length = plaintext.size() + 1 + kTagLength;
  const unsigned char header[5] = {kApplicationData, 3, 3, static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xff)};
  unsigned char nonce[sizeof iv_];
  std::memcpy(nonce, iv_, sizeof nonce);
  for (int i = 0; i < 8; ++i) nonce[sizeof nonce - 1 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
  ++sequence_;

  int out = 0;
  unsigned char tag[kTagLength];
  sink.append(reinterpret_cast<const char*>(header), sizeof header);
  ready_ = EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(cipher_, nullptr, &out, header, sizeof header) == 1 &&
           encrypt(plaintext.data(), plaintext.size(), sink) &&
           encrypt(reinterpret_cast<const char*>(&type), 1, sink) &&
           EVP_EncryptFinal_ex(cipher_, tag, &out) == 1 && out == 0 &&
           EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_AEAD_GET_TAG, kTagLength, tag) == 1;
  if (ready_) sink.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return ready_;
}

}  // namespace vardune::tls
