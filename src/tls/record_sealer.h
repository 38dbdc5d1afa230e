// RecordSealer: the sending half of a TLS 1.3 session's record protection, once its handshake is
// done. It seals records as the TLS library would (the record header as additional data, the inner
// content type after the plaintext, no padding, the nonce the traffic IV with the record's
// sequence number mixed in), but straight from the caller's plaintext into the caller's room: no
// copy into a record buffer of the library's and back out of it, and none of its per-record
// bookkeeping. The handshake stays the library's; RecordOpener opens what arrives.
//
//   auto sealer = RecordSealer::make(suite, client_traffic_secret);
//   if (sealer) sealer->seal(RecordSealer::kApplicationData, plaintext, sink);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "tls/traffic_keys.h"

namespace vardune::tls {

class RecordSealer {
 public:
  /// Inner content types a client sends after its handshake.
  static constexpr unsigned char kAlert = 21;
  static constexpr unsigned char kHandshake = 22;
  static constexpr unsigned char kApplicationData = 23;
  /// The most plaintext one record carries.
  static constexpr std::size_t kMaxPlaintext = 16 * 1024;

  /// Where sealed bytes go: room() gives space for at least one byte, commit(n) counts n of it in.
  class Sink {
   public:
    virtual std::span<char> room() = 0;
    virtual void commit(std::size_t n) = 0;
    /// Copies `n` bytes in, across as many rooms as they take.
    void append(const char* data, std::size_t n);

   protected:
    ~Sink() = default;
  };

  /// A sealer for the TLS 1.3 suite `suite` (its two-byte code) starting from `secret`, the
  /// client's application traffic secret. Null for a suite it does not seal (the library keeps
  /// sealing then) or when the library cannot derive the keys.
  static std::unique_ptr<RecordSealer> make(std::uint16_t suite, std::span<const unsigned char> secret);

  /// Seals `plaintext` (at most kMaxPlaintext bytes) as one record of inner content type `type`.
  /// False when the cipher fails or the sequence numbers are used up; the session is then broken.
  bool seal(unsigned char type, std::string_view plaintext, Sink& sink);

  /// Moves on to the next traffic secret, as a KeyUpdate of ours announces.
  bool update_key() { return keys_->update(); }

 private:
  explicit RecordSealer(std::unique_ptr<TrafficKeys> keys) : keys_(std::move(keys)) {}
  bool encrypt(const char* data, std::size_t n, Sink& sink);

  std::unique_ptr<TrafficKeys> keys_;
  bool ready_ = true;
};

}  // namespace vardune::tls
