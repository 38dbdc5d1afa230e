// A client session of the TLS record loop against a server of the TLS library's own, over memory
// BIOs, with the ciphertext moved between them by hand: every split, batch and ending is exact,
// and no socket is involved. The server's certificate is made fresh for the process.
//
//   MemoryTlsSession s;
//   if (!s.connect()) fail();
//   s.server.write("hello");
//   s.feed.bytes += s.server.drain();
//   s.client->open(buffer, size, opened);
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tls/record_layer.h"

namespace vardune::fake {

/// The blocks of a session's output as one string, as the server takes them.
std::string joined(const std::vector<Bytes>& blocks);

/// The one client configuration of the process that trusts any certificate, as the relay
/// connections of a process share one.
std::shared_ptr<boost::asio::ssl::context> trusting_tls_config();

/// Ciphertext from the server, handed to the client `most` bytes per read at most.
struct TlsFeed final : tls::RecordLayer::Source {
  std::string bytes;
  std::size_t at = 0;
  std::size_t most = std::numeric_limits<std::size_t>::max();
  bool ended = false;  // nothing more will come once `bytes` is read

  std::size_t read(char* into, std::size_t room, bool& end) override;
  bool drained() const { return at == bytes.size(); }
  /// Lets go of the bytes read so far, memory included.
  void forget();
};

/// The TLS library's own server over two memory BIOs. With `own_records`, its context is prepared
/// for OwnRecords (support/own_records.h): no session tickets, and its sending keys at hand.
class MemoryTlsServer {
 public:
  explicit MemoryTlsServer(bool own_records = false);
  ~MemoryTlsServer();
  MemoryTlsServer(const MemoryTlsServer&) = delete;
  MemoryTlsServer& operator=(const MemoryTlsServer&) = delete;

  void take(std::string_view ciphertext);
  /// Everything the server has written so far.
  std::string drain();
  bool handshake();
  /// Empty memory BIOs in place of the old ones, which keep the room they once grew to.
  void renew_bios();
  /// Seals all of `plaintext`; false when the server could not.
  bool write(std::string_view plaintext);
  void close();
  SSL* native() { return ssl_; }
  /// Everything readable now; `closed` is set when close_notify came after it.
  std::string read(bool* closed = nullptr);
  /// Why the last read ended, when the session broke there (the library's text); else empty.
  const std::string& error() const { return error_; }

 private:
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string error_;
};

struct MemoryTlsSession {
  TlsFeed feed;
  MemoryTlsServer server;
  std::unique_ptr<tls::RecordLayer> client;

  /// A client made from trusting_tls_config(), against a server as MemoryTlsServer(own_records).
  explicit MemoryTlsSession(bool own_records = false);
  /// Runs both handshakes to their end; false when either fails.
  bool connect();
};

}  // namespace vardune::fake
