/*
 * Runs a TLS client and server in one thread with no sockets: MemoryTlsServer drives an OpenSSL
 * object through two memory BIOs, and the client is a tls::RecordLayer reading from a TlsFeed.
 * connect pumps the handshake by hand, moving client output into the server's input BIO and the
 * server's drained output onto the feed.
 */
#include "support/memory_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/own_records.h"
#include "support/tls_cert.h"
#include "tls/tls.h"

namespace vardune::fake {

namespace ssl = boost::asio::ssl;

std::string joined(const std::vector<Bytes>& blocks) {
  std::string s;
  for (const auto& b : blocks) s += b.view();
  return s;
}

// Built once on first use and shared by every session; the process aborts if the client config
// cannot be made.
std::shared_ptr<ssl::context> trusting_tls_config() {
  static const std::shared_ptr<ssl::context> config = [] {
    auto made = tls::client_config(true);
    if (!made) std::abort();
    return *made;
  }();
  return config;
}

// Gives at most `most` bytes per call: with room 100, most 10 and 25 unread, it copies 10. Only
// when nothing is unread does it set `end`, to `ended`.
std::size_t TlsFeed::read(char* into, std::size_t room, bool& end) {
  if (at == bytes.size()) {
    end = ended;
    return 0;
  }
  const std::size_t n = std::min({room, most, bytes.size() - at});
  std::memcpy(into, bytes.data() + at, n);
  at += n;
  return n;
}

// Drops the consumed prefix: bytes "abcdef" with at 4 become "ef" with at 0.
void TlsFeed::forget() {
  std::string rest = bytes.substr(at);
  bytes.swap(rest);
  at = 0;
}

MemoryTlsServer::MemoryTlsServer(bool own_records) {
  static const auto make = [](bool own) {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_server);
    if (!load_self_signed_cert(*c)) std::abort();
    if (own) OwnRecords::prepare(c->native_handle());
    return c;
  };
  static const std::shared_ptr<ssl::context> library = make(false);
  static const std::shared_ptr<ssl::context> own = make(true);
  ssl_ = SSL_new((own_records ? own : library)->native_handle());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to ssl_, so the SSL_free in the destructor frees them too.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

MemoryTlsServer::~MemoryTlsServer() { SSL_free(ssl_); }

void MemoryTlsServer::take(std::string_view ciphertext) {
  BIO_write(in_, ciphertext.data(), static_cast<int>(ciphertext.size()));
}

std::string MemoryTlsServer::drain() {
  std::string s;
  char chunk[16384];
  for (int n; (n = BIO_read(out_, chunk, sizeof chunk)) > 0;) s.append(chunk, static_cast<std::size_t>(n));
  return s;
}

bool MemoryTlsServer::handshake() { return SSL_do_handshake(ssl_) == 1; }

// The set0 calls give the new BIOs to ssl_ and free the old ones, so bytes still queued in either
// direction are lost.
void MemoryTlsServer::renew_bios() {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set0_rbio(ssl_, in_);
  SSL_set0_wbio(ssl_, out_);
}

bool MemoryTlsServer::write(std::string_view plaintext) {
  std::size_t written = 0;
  return SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written) == 1 && written == plaintext.size();
}

void MemoryTlsServer::close() { SSL_shutdown(ssl_); }

std::string MemoryTlsServer::read(bool* closed) {
  std::string s;
  char chunk[16384];
  for (;;) {
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
      s.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const int kind = SSL_get_error(ssl_, n);
    // closed is true only for the peer's close_notify; any other stop, such as an empty input BIO,
    // leaves it false.
    if (closed) *closed = kind == SSL_ERROR_ZERO_RETURN;
    if (kind == SSL_ERROR_SSL) {
      const unsigned long code = ERR_get_error();
      error_ = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category()).message();
    }
    ERR_clear_error();
    return s;
  }
}

MemoryTlsSession::MemoryTlsSession(bool own_records) : server(own_records), client(std::make_unique<tls::RecordLayer>(trusting_tls_config(), feed)) {}

bool MemoryTlsSession::connect() {
  if (!client->name_server("localhost", false).ok()) return false;
  // At most ten rounds; the server takes the client's latest output before a failure is reported.
  for (int round = 0; round < 10; ++round) {
    const auto step = client->handshake();
    server.take(joined(client->take_output()));
    const bool server_done = server.handshake();
    feed.bytes += server.drain();
    if (step == tls::RecordLayer::Step::kFailed) return false;
    if (step == tls::RecordLayer::Step::kDone && server_done) return true;
  }
  return false;
}

}  // namespace vardune::fake
