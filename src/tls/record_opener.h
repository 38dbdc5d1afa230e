// RecordOpener: the receiving half of a TLS 1.3 session's record protection, once its handshake is
// done. It opens one whole record at a time straight from where its ciphertext arrived into the
// caller's buffer (or in place, for a record the caller has no room for yet): no copy into a
// record buffer of the library's and back out of it. What the plaintext means (data, an alert, a
// handshake message) is the record layer's to say.
//
//   auto opener = RecordOpener::make(suite, server_traffic_secret);
//   auto opened = opener->open(header, body, out);  // out[0, opened->length) is the content
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tls/traffic_keys.h"

namespace vardune::tls {

class RecordOpener {
 public:
  static constexpr std::size_t kHeader = 5;
  /// The longest body a TLS 1.3 record may have: 16 KiB of plaintext and 256 bytes of expansion.
  static constexpr std::size_t kMaxBody = 16 * 1024 + 256;

  struct Opened {
    unsigned char type;  // the inner content type; 0 when the plaintext held none (all padding)
    std::size_t length;  // of the content, without its type and padding
  };

  /// An opener for the TLS 1.3 suite `suite` (its two-byte code) starting from `secret`, the
  /// server's application traffic secret. Null for a suite it does not open or when the library
  /// cannot derive the keys.
  static std::unique_ptr<RecordOpener> make(std::uint16_t suite, std::span<const unsigned char> secret);

  /// Opens the record with header `header` and body `body` (at least the tag's 16 bytes): its
  /// plaintext, body.size() - 16 bytes, goes to `out`, which may be the body itself. Empty when the
  /// record is not genuine or the sequence numbers are used up; the session is then broken.
  std::optional<Opened> open(std::span<const unsigned char, kHeader> header, std::span<const unsigned char> body,
                             unsigned char* out);

  /// Moves on to the next traffic secret, as the server's KeyUpdate announces.
  bool update_key() { return keys_->update(); }

 private:
  explicit RecordOpener(std::unique_ptr<TrafficKeys> keys) : keys_(std::move(keys)) {}

  std::unique_ptr<TrafficKeys> keys_;
};

}  // namespace vardune::tls
