#include "tls/record_opener.h"

#include <openssl/evp.h>

namespace vardune::tls {

std::unique_ptr<RecordOpener> RecordOpener::make(std::uint16_t code, std::span<const unsigned char> secret) {
  auto keys = TrafficKeys::make(code, secret, false);
  if (!keys) return nullptr;
  return std::unique_ptr<RecordOpener>(new RecordOpener(std::move(keys)));
}

std::optional<RecordOpener::Opened> RecordOpener::open(std::span<const unsigned char, kHeader> header,
                                                       std::span<const unsigned char> body, unsigned char* out) {
  constexpr std::size_t kTag = TrafficKeys::kTagLength;
  if (body.size() < kTag || body.size() > kMaxBody || !keys_->start_record()) return std::nullopt;
  const int length = static_cast<int>(body.size() - kTag);
  evp_cipher_ctx_st* cipher = keys_->cipher();
  // The tag lies after the ciphertext, where an opening in place writes nothing.
  int n = 0;
  unsigned char none[kTag];  // nothing comes out at the end of these ciphers
  if (EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<unsigned char*>(body.data() + length)) != 1 ||
      EVP_DecryptUpdate(cipher, nullptr, &n, header.data(), kHeader) != 1 ||
      EVP_DecryptUpdate(cipher, out, &n, body.data(), length) != 1 || n != length ||
      EVP_DecryptFinal_ex(cipher, none, &n) != 1 || n != 0)
    return std::nullopt;
  // The content type is the last byte that is not zero; the zeros after it are padding.
  std::size_t end = static_cast<std::size_t>(length);
  while (end > 0 && out[end - 1] == 0) --end;
  if (end == 0) return Opened{0, 0};
  return Opened{out[end - 1], end - 1};
}

}  // namespace vardune::tls
