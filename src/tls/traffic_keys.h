// TrafficKeys: one direction's record protection of a TLS 1.3 session after its handshake, as the
// sealer and the opener share it: the AEAD key and IV that a traffic secret gives, the nonce of
// each record (the IV with the record's sequence number mixed in), and the next secret that a
// KeyUpdate moves to. Secrets, keys and IV are wiped when they are replaced and when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct evp_cipher_ctx_st;

namespace vardune::tls {

class TrafficKeys {
 public:
  /// A TLS 1.3 suite's AEAD, its key length and the digest of its key schedule.
  struct Suite;
  static constexpr std::size_t kTagLength = 16;

  /// The keys of `secret` (the traffic secret of one direction) under the suite with two-byte
  /// code `suite`, for sealing when `seal`, else for opening. Null for a suite we leave to the
  /// library (the CCM ones) or when the keys cannot be derived.
  static std::unique_ptr<TrafficKeys> make(std::uint16_t suite, std::span<const unsigned char> secret, bool seal);

  ~TrafficKeys();
  TrafficKeys(const TrafficKeys&) = delete;
  TrafficKeys& operator=(const TrafficKeys&) = delete;

  /// Starts the next record: sets its nonce and takes its sequence number. False once the
  /// sequence numbers are used up (a nonce must never come round again under one key).
  bool start_record();
  /// Moves on to the next traffic secret, as a KeyUpdate announces.
  bool update();

  evp_cipher_ctx_st* cipher() const { return cipher_; }

 private:
  TrafficKeys(const Suite& suite, std::span<const unsigned char> secret, bool seal);
  bool set_keys();

  const Suite& suite_;
  const bool seal_;
  std::vector<unsigned char> secret_;
  unsigned char iv_[12] = {};
  std::uint64_t sequence_ = 0;
  evp_cipher_ctx_st* cipher_ = nullptr;
  bool ready_ = false;
};

}  // namespace vardune::tls
