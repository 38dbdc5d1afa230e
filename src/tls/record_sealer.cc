/*
 * Seals TLS 1.3 records straight into a caller's Sink: seal() writes the plain header, then passes
 * the header as additional data, the plaintext and the inner type byte through the AEAD cipher
 * across the sink's rooms, and ends with the tag. One ready_ flag holds failure.
 */
#include "tls/record_sealer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace vardune::tls {

std::unique_ptr<RecordSealer> RecordSealer::make(std::uint16_t code, std::span<const unsigned char> secret) {
  auto keys = TrafficKeys::make(code, secret, true);
  if (!keys) return nullptr;
  return std::unique_ptr<RecordSealer>(new RecordSealer(std::move(keys)));
}

void RecordSealer::Sink::append(const char* data, std::size_t n) {
  // Progress relies on room() giving at least one byte each time, as Sink requires.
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
    if (EVP_EncryptUpdate(keys_->cipher(), reinterpret_cast<unsigned char*>(room.data()), &out,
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
  // Failure sticks: a refused call clears ready_, so no later record is sealed either.
  if (!ready_ || plaintext.size() > kMaxPlaintext || !keys_->start_record()) {
    ready_ = false;
    return false;
  }
  constexpr std::size_t kTagLength = TrafficKeys::kTagLength;
  // Example: 100 bytes of plaintext give 100 + 1 type byte + 16 tag = 117, so the header ends 0x00
  // 0x75; the outer type is always application data, whatever `type` is.
  const std::size_t length = plaintext.size() + 1 + kTagLength;
  const unsigned char header[5] = {kApplicationData, 3, 3, static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xff)};
  int out = 0;
  unsigned char tag[kTagLength];
  // The header goes out first because it is only authenticated, never encrypted.
  sink.append(reinterpret_cast<const char*>(header), sizeof header);
  evp_cipher_ctx_st* cipher = keys_->cipher();
  // A null output feeds the header in as additional data; Final must yield no bytes before the tag
  // is read.
  ready_ = EVP_EncryptUpdate(cipher, nullptr, &out, header, sizeof header) == 1 &&
           encrypt(plaintext.data(), plaintext.size(), sink) &&
           encrypt(reinterpret_cast<const char*>(&type), 1, sink) &&
           EVP_EncryptFinal_ex(cipher, tag, &out) == 1 && out == 0 &&
           EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, kTagLength, tag) == 1;
  if (ready_) sink.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return ready_;
}

}  // namespace vardune::tls
