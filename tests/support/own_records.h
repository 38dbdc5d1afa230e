// The records a TLS 1.3 server sends, sealed by the test's own hand instead of the TLS library's,
// so that a test can send what the library never would: content over 2^14 bytes, a handshake
// message in pieces around a data record, an empty handshake record, a broken tag. The record is
// sealed as the protocol says (the header as additional data, the inner content type after the
// content, the traffic IV with the sequence number mixed in), under the server's first
// application traffic secret, which the library hands out through its key log.
//
//   SSL_CTX* server_context = ...;
//   fake::OwnRecords::prepare(server_context);   // before its sessions' handshakes
//   ... handshake ...
//   auto records = fake::OwnRecords::take(server_ssl);
//   send(records->seal(fake::OwnRecords::kData, "hello"));
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace vardune::fake {

class OwnRecords {
 public:
  /// What a TLS 1.3 cipher suite takes: its cipher, key length and digest.
  struct Suite;

  /// Inner content types.
  static constexpr unsigned char kAlert = 21;
  static constexpr unsigned char kHandshake = 22;
  static constexpr unsigned char kData = 23;

  /// Makes the server sessions of `context` keep their sending secret for take(), and send no
  /// session tickets, so that every record after the handshake can be the test's own.
  static void prepare(SSL_CTX* context);

  /// The sending side of `ssl`, a TLS 1.3 server session of a prepared context whose handshake
  /// is done; the library must not send anything on it after this. Null for another version or
  /// an unknown suite.
  static std::unique_ptr<OwnRecords> take(SSL* ssl);

  ~OwnRecords();
  OwnRecords(const OwnRecords&) = delete;
  OwnRecords& operator=(const OwnRecords&) = delete;

  /// One whole record of inner type `type` around `content`, of any length.
  std::string seal(unsigned char type, std::string_view content);
  /// Records of at most 2^14 bytes of content each, as many as `data` takes.
  std::string seal_data(std::string_view data);
  /// A KeyUpdate of its own record (asking for the client's when `request`), after which every
  /// record goes out under the next keys.
  std::string key_update(bool request);

 private:
  OwnRecords() = default;
  // Keys and IV from secret_.
  bool derive_keys();

  const Suite* suite_ = nullptr;
  std::vector<unsigned char> secret_;
  evp_cipher_ctx_st* cipher_ = nullptr;
  unsigned char iv_[12] = {};
  std::uint64_t sequence_ = 0;
};

/// A record (or a run of them) that the TLS library must refuse after the handshake.
struct RefusedRecord {
  const char* name;  // what is wrong with it
  std::function<std::string(OwnRecords&)> seal;
};
/// Content over 2^14 bytes, a handshake message in two pieces around a data record, an empty
/// handshake record, a data record with a bad tag; in that order.
const std::vector<RefusedRecord>& refused_records();

}  // namespace vardune::fake
