/*
 * Seals TLS 1.3 records by hand under the server's application traffic secret. prepare() installs
 * a key-log callback that stores that secret on the session under an ex-data index whose free
 * callback deletes it. take() copies the secret, finds the suite by protocol id and derives key
 * and IV. Each seal() puts the next sequence number into the nonce, and key_update() moves the
 * secret forward and restarts the count.
 */
#include "support/own_records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <cstring>

namespace vardune::fake {

struct OwnRecords::Suite {
  std::uint16_t code;
  const EVP_CIPHER* (*cipher)();
  std::size_t key_length;
  const char* digest;
};

namespace {

// take() looks these up by the session cipher's protocol id; key_length must fit derive_keys()'s
// 32-byte buffer.
const OwnRecords::Suite kSuites[] = {
    {0x1301, &EVP_aes_128_gcm, 16, "SHA256"},
    {0x1302, &EVP_aes_256_gcm, 32, "SHA384"},
    {0x1303, &EVP_chacha20_poly1305, 32, "SHA256"},
};

void forget(void*, void* secret, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::vector<unsigned char>*>(secret); }

// Where a session keeps its secret; freed with the session.
int secret_index() {
  // Created once, on first use, so key_log and take() always agree on the index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &forget);
  return index;
}

void key_log(const SSL* ssl, const char* line) {
  constexpr std::string_view kLabel = "SERVER_TRAFFIC_SECRET_0 ";
  std::string_view rest(line);
  // Only the server's first application traffic secret is kept; every other key-log line is
  // ignored.
  if (!rest.starts_with(kLabel)) return;
  rest.remove_prefix(kLabel.size());
  const auto space = rest.find(' ');  // after the client random
  if (space == std::string_view::npos) return;
  // The hex secret follows the second space; a line that fails to decode leaves any stored secret
  // in place.
  const std::string hex(rest.substr(space + 1));
  auto secret = std::make_unique<std::vector<unsigned char>>(hex.size() / 2);
  long length = 0;
  unsigned char* bytes = OPENSSL_hexstr2buf(hex.c_str(), &length);
  if (!bytes) return;
  secret->assign(bytes, bytes + length);
  OPENSSL_free(bytes);
  // A later line for the same session replaces the earlier secret, freeing it first.
  delete static_cast<std::vector<unsigned char>*>(SSL_get_ex_data(ssl, secret_index()));
  SSL_set_ex_data(const_cast<SSL*>(ssl), secret_index(), secret.release());
}

// HKDF-Expand-Label with an empty context.
bool expand_label(const char* digest, const std::vector<unsigned char>& secret, std::string_view label,
                  unsigned char* out, std::size_t length) {
  // info is the two-byte output length, the one-byte label length, the prefixed label, then a
  // zero-length context: for "key" at 16 bytes that is 00 10, 9, "tls13 key", 00, thirteen bytes.
  std::string info;
  info.push_back(static_cast<char>(length >> 8));
  info.push_back(static_cast<char>(length & 0xff));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back('\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // Both frees run on every path, so a failed fetch or derive leaks nothing.
  const bool ok = ctx && EVP_KDF_derive(ctx, out, length, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok;
}

}  // namespace

void OwnRecords::prepare(SSL_CTX* context) {
  SSL_CTX_set_keylog_callback(context, &key_log);
  SSL_CTX_set_num_tickets(context, 0);
}

std::unique_ptr<OwnRecords> OwnRecords::take(SSL* ssl) {
  auto* secret = static_cast<std::vector<unsigned char>*>(SSL_get_ex_data(ssl, secret_index()));
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  // Null unless the TLS 1.3 handshake has finished with a captured secret and a suite listed in
  // kSuites.
  if (!secret || !cipher || SSL_version(ssl) != TLS1_3_VERSION) return nullptr;
  const OwnRecords::Suite* suite = nullptr;
  for (const auto& s : kSuites)
    if (s.code == SSL_CIPHER_get_protocol_id(cipher)) suite = &s;
  if (!suite) return nullptr;
  std::unique_ptr<OwnRecords> records(new OwnRecords());
  records->suite_ = suite;
  records->secret_ = *secret;
  records->cipher_ = EVP_CIPHER_CTX_new();
  return records->cipher_ && records->derive_keys() ? std::move(records) : nullptr;
}

bool OwnRecords::derive_keys() {
  // Wiped once the cipher context holds it; the nonce goes in per record in seal(), and new keys
  // restart the sequence at zero.
  unsigned char key[32];
  const bool ok = expand_label(suite_->digest, secret_, "key", key, suite_->key_length) &&
                  expand_label(suite_->digest, secret_, "iv", iv_, sizeof iv_) &&
                  EVP_EncryptInit_ex(cipher_, suite_->cipher(), nullptr, key, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof key);
  sequence_ = 0;
  return ok;
}

std::string OwnRecords::key_update(bool request) {
  // Sealed under the current keys before the secret moves on, so the peer reads it with the keys
  // it already has.
  const std::string message = std::string("\x18\x00\x00\x01", 4) + (request ? '\x01' : '\x00');
  std::string record = seal(kHandshake, message);
  // The next traffic secret, of the same length as this one.
  std::vector<unsigned char> next(secret_.size());
  // Failure aborts, since callers only take the sealed record.
  if (!expand_label(suite_->digest, secret_, "traffic upd", next.data(), next.size())) std::abort();
  secret_.swap(next);
  if (!derive_keys()) std::abort();
  return record;
}

OwnRecords::~OwnRecords() { EVP_CIPHER_CTX_free(cipher_); }

std::string OwnRecords::seal(unsigned char type, std::string_view content) {
  constexpr std::size_t kTag = 16;
  // Content, one inner type byte and a 16-byte tag: "hello" gives 5 + 1 + 16 = 22, a 27-byte
  // record with its header.
  const std::size_t length = content.size() + 1 + kTag;
  std::string record(5 + length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(record.data());
  out[0] = kData;  // every record after the handshake is application data on the outside
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<unsigned char>(length >> 8);
  out[4] = static_cast<unsigned char>(length & 0xff);
  unsigned char nonce[sizeof iv_];
  std::memcpy(nonce, iv_, sizeof nonce);
  // The sequence number, big-endian, is XORed into the IV's last eight bytes: record 1 flips only
  // the last byte's low bit.
  for (int i = 0; i < 8; ++i) nonce[sizeof nonce - 1 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
  ++sequence_;
  std::string inner(content);
  inner.push_back(static_cast<char>(type));
  int n = 0;
  // The five header bytes go in first as additional data, then the inner content; the tag follows
  // the ciphertext and fills the record.
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(cipher_, nullptr, &n, out, 5) != 1 ||
      EVP_EncryptUpdate(cipher_, out + 5, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                        static_cast<int>(inner.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher_, out + 5 + inner.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_AEAD_GET_TAG, kTag, out + 5 + inner.size()) != 1)
    std::abort();
  return record;
}

std::string OwnRecords::seal_data(std::string_view data) {
  std::string run;
  while (!data.empty()) {
    // 40000 bytes become records of 16384, 16384 and 7232, each with its own sequence number.
    const std::string_view piece = data.substr(0, 16384);
    run += seal(kData, piece);
    data.remove_prefix(piece.size());
  }
  return run;
}

const std::vector<RefusedRecord>& refused_records() {
  // A KeyUpdate that asks for nothing back: a handshake message a server may send at any time.
  static const std::string kKeyUpdate("\x18\x00\x00\x01\x00", 5);
  // Built once; each entry seals only when called, advancing that OwnRecords' sequence.
  static const std::vector<RefusedRecord> records = {
      {"content over 2^14 bytes", [](OwnRecords& r) { return r.seal(OwnRecords::kData, std::string(16385, 'x')); }},
      {"a handshake message in two pieces around a data record",
       [](OwnRecords& r) {
         // One after the other: each takes the next sequence number.
         std::string run = r.seal(OwnRecords::kHandshake, kKeyUpdate.substr(0, 2));
         run += r.seal(OwnRecords::kData, "between");
         run += r.seal(OwnRecords::kHandshake, kKeyUpdate.substr(2));
         return run;
       }},
      {"an empty handshake record", [](OwnRecords& r) { return r.seal(OwnRecords::kHandshake, ""); }},
      {"a bad tag",
       [](OwnRecords& r) {
         std::string record = r.seal(OwnRecords::kData, "tampered");
         record.back() ^= 1;  // the tag's last byte
         return record;
       }},
  };
  return records;
}

}  // namespace vardune::fake
