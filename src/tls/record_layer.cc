#include "tls/record_layer.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>
#include <span>

#include "tls/tls.h"

namespace vardune::tls {

namespace {

constexpr std::size_t kRecordPlaintext = RecordSealer::kMaxPlaintext;
// Output is collected in blocks of the buffer pool, each holding several records.
constexpr std::size_t kOutputBlock = Bytes::kBlockCapacity;

// Sealed records go straight into the output blocks.
struct OutputBlocks final : RecordSealer::Sink {
  explicit OutputBlocks(std::vector<Bytes>& output) : output(output) {}
  std::span<char> room() override {
    if (output.empty() || output.back().tailroom() == 0) output.push_back(Bytes::with_room(kOutputBlock, 0));
    return {output.back().tail(), output.back().tailroom()};
  }
  void commit(std::size_t n) override { output.back().commit(n); }
  std::vector<Bytes>& output;
};

int session_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// How a session learns its traffic keys and the server's requests for new ones. The library hands
// a TLS 1.3 session's secrets out only through its key log; this one keeps both first application
// traffic secrets for the session they belong to, and writes nothing anywhere.
struct Handover {
  static void key_log(const SSL* ssl, const char* line) {
    auto* layer = static_cast<RecordLayer*>(SSL_get_ex_data(ssl, session_index()));
    if (!layer) return;
    std::string_view rest(line);
    std::vector<unsigned char>* kept = nullptr;
    for (auto [label, secret] : {std::pair{std::string_view("CLIENT_TRAFFIC_SECRET_0 "), &layer->client_secret_},
                                 std::pair{std::string_view("SERVER_TRAFFIC_SECRET_0 "), &layer->server_secret_}}) {
      if (!rest.starts_with(label)) continue;
      rest.remove_prefix(label.size());
      kept = secret;
      break;
    }
    if (!kept) return;
    const auto space = rest.find(' ');  // after the client random
    if (space == std::string_view::npos) return;
    rest.remove_prefix(space + 1);
    // The secret is the line's last field, so the rest of it is hex digits alone.
    std::vector<unsigned char> secret(rest.size() / 2);
    std::size_t length = 0;
    if (OPENSSL_hexstr2buf_ex(secret.data(), secret.size(), &length, rest.data(), '\0') != 1) {
      OPENSSL_cleanse(secret.data(), secret.size());
      return;
    }
    secret.resize(length);
    OPENSSL_cleanse(kept->data(), kept->size());
    *kept = std::move(secret);
  }

  // A KeyUpdate from the server that asks for one of ours: it goes out before our next record
  // of data. The library answers it too, but what it writes now is dropped (see RecordBio).
  static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 5) return;
    const auto* message = static_cast<const unsigned char*>(buf);
    if (message[0] == SSL3_MT_KEY_UPDATE && message[4] == SSL_KEY_UPDATE_REQUESTED)
      static_cast<RecordLayer*>(arg)->key_update_due_ = true;
  }
};

// The session's only BIO, both ways: reads come from the caller's source, writes go to the output
// blocks. It never blocks: a source with nothing yet asks to be retried, and every write is taken
// whole.
struct RecordBio {
  static RecordLayer& of(BIO* bio) { return *static_cast<RecordLayer*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, std::size_t n, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    // Once we seal our own records, the library's sending keys and sequence numbers are stale:
    // what it would still send (an answer to a KeyUpdate, the alert of a failed read) would reuse
    // a nonce of ours under the same key and could not be read by the server. It never leaves.
    if (!of(bio).sealer_) of(bio).append_output(data, n);
    *written = n;
    return 1;
  }

  static int read(BIO* bio, char* into, std::size_t room, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    bool ended = false;
    *read = of(bio).source_.read(into, room, ended);
    if (*read > 0) return 1;
    if (!ended) BIO_set_retry_read(bio);
    return 0;
  }

  static long ctrl(BIO*, int command, long, void*) {
    // The handshake's buffering layer flushes through here; a failed flush would fail it.
    return command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP ? 1 : 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vardune records");
      BIO_meth_set_write_ex(m, &RecordBio::write);
      BIO_meth_set_read_ex(m, &RecordBio::read);
      BIO_meth_set_ctrl(m, &RecordBio::ctrl);
      BIO_meth_set_create(m, &RecordBio::create);
      return m;
    }();
    return made;
  }
};

RecordLayer::RecordLayer(std::shared_ptr<boost::asio::ssl::context> config, Source& source)
    : config_(std::move(config)), source_(source) {
  ssl_ = SSL_new(config_->native_handle());
  if (!ssl_) {
    error_ = boost::asio::error::no_memory;
    return;
  }
  SSL_set_connect_state(ssl_);
  // The record buffers are the largest part of a session: held only while they carry bytes,
  // an idle connection costs a few KiB instead of tens.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // No read-ahead: the library would move the unread rest of its buffer to the front for every
  // record it takes from it (quadratic in the records read at once). The source reads ahead
  // instead, and hands over each record's header and body as they are asked for.
  // A handshake in the middle of the data would need the reading side to wait for writes and the
  // writing side for reads; this record loop has neither. A server's request for one is declined
  // with a warning, and the connection goes on.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  BIO* bio = BIO_new(RecordBio::method());
  if (!bio) {
    SSL_free(std::exchange(ssl_, nullptr));
    error_ = boost::asio::error::no_memory;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_ex_data(ssl_, session_index(), this);
}

void RecordLayer::hand_over_traffic_keys(SSL_CTX* config) { SSL_CTX_set_keylog_callback(config, &Handover::key_log); }

RecordLayer::~RecordLayer() {
  if (ssl_) SSL_free(ssl_);
  OPENSSL_cleanse(client_secret_.data(), client_secret_.size());
  OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
}

Status RecordLayer::name_server(const std::string& host, bool check_name) {
  if (!ssl_) return Error::from_code(error_);
  return tls::name_server(ssl_, host, check_name);
}

RecordLayer::Step RecordLayer::handshake() {
  if (!ssl_ || error_) return Step::kFailed;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result != 1) return fail(result);
  take_over_records();
  release_buffers();
  return Step::kDone;
}

void RecordLayer::take_over_records() {
  // Sealing and opening ourselves saves a copy of every byte into the library's record buffer and
  // out of it, and the library's work per record. TLS 1.2, or a suite we do not know, stays with
  // the library; so does reading, should the library hold bytes it has not opened yet.
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  if (!sealer_ && cipher && SSL_version(ssl_) == TLS1_3_VERSION && !client_secret_.empty()) {
    const std::uint16_t suite = SSL_CIPHER_get_protocol_id(cipher);
    sealer_ = RecordSealer::make(suite, client_secret_);
    if (sealer_ && !server_secret_.empty() && SSL_has_pending(ssl_) == 0)
      opener_ = RecordOpener::make(suite, server_secret_);
  }
  OPENSSL_cleanse(client_secret_.data(), client_secret_.size());
  client_secret_.clear();
  OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
  server_secret_.clear();
  if (sealer_ && !opener_) {
    SSL_set_msg_callback(ssl_, &Handover::on_message);
    SSL_set_msg_callback_arg(ssl_, this);
  }
}

RecordLayer::Step RecordLayer::seal(std::string_view plaintext) {
  if (!ssl_ || error_) return Step::kFailed;
  if (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) {
    error_ = boost::asio::error::shut_down;
    return Step::kFailed;
  }
  // Every record but the batch's last is a full one: a frame's tail and the small pieces after
  // it (headers, control messages) share a record with the head of what follows, instead of
  // costing a record each (its header, tag and cipher set-up here, and a read and a write at a
  // terminator that passes records on one by one). What lies whole in `plaintext` is sealed
  // where it lies; only the pieces that top up or start a record are copied.
  if (!gathered_.empty()) {
    plaintext.remove_prefix(gather(plaintext.substr(0, kRecordPlaintext - gathered_.size())));
    if (gathered_.size() < kRecordPlaintext) return Step::kDone;
    if (const Step s = seal_gathered(); s != Step::kDone) return s;
  }
  const std::size_t whole = plaintext.size() - plaintext.size() % kRecordPlaintext;
  if (whole > 0) {
    if (const Step s = write_records(plaintext.substr(0, whole)); s != Step::kDone) return s;
    plaintext.remove_prefix(whole);
  }
  gather(plaintext);
  return Step::kDone;
}

std::size_t RecordLayer::gather(std::string_view piece) {
  if (piece.empty()) return 0;
  if (!gathered_.data()) gathered_ = Bytes::with_room(kRecordPlaintext, 0);
  std::memcpy(gathered_.tail(), piece.data(), piece.size());
  gathered_.commit(piece.size());
  return piece.size();
}

RecordLayer::Step RecordLayer::seal_gathered() {
  if (gathered_.empty()) return Step::kDone;
  const Step s = write_records(gathered_.view());
  gathered_ = Bytes();
  return s;
}

RecordLayer::Step RecordLayer::write_records(std::string_view plaintext) {
  if (sealer_) {
    if (key_update_due_) {
      // KeyUpdate, update_not_requested: the server asked for it, so it asks for nothing back.
      static constexpr char kKeyUpdate[] = {SSL3_MT_KEY_UPDATE, 0, 0, 1, SSL_KEY_UPDATE_NOT_REQUESTED};
      if (const Step s = seal_records(RecordSealer::kHandshake, {kKeyUpdate, sizeof kKeyUpdate}); s != Step::kDone)
        return s;
      key_update_due_ = false;
      if (!sealer_->update_key()) {
        error_ = boost::asio::ssl::error::unspecified_system_error;
        return Step::kFailed;
      }
    }
    return seal_records(RecordSealer::kApplicationData, plaintext);
  }
  // A stale error left on this thread by someone else would make a failure look like another.
  ERR_clear_error();
  std::size_t written = 0;
  // The BIO takes every record at once, so the library writes all of it in one call.
  const int result = SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written);
  if (result == 1) return Step::kDone;
  const Step s = fail(result);
  // A session that wants to read before it writes has a handshake under way, which it was
  // told to refuse: nothing this loop can carry on with.
  if (s != Step::kFailed) {
    error_ = boost::asio::ssl::error::unspecified_system_error;
    return Step::kFailed;
  }
  return s;
}

RecordLayer::Step RecordLayer::open(char* into, std::size_t room, std::size_t& opened) {
  opened = 0;
  if (!ssl_ || error_) return Step::kFailed;
  if (opener_) return open_records(into, room, opened);
  // Success leaves the error queue as it was: clearing it once is enough.
  ERR_clear_error();
  while (opened < room) {
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, into + opened, room - opened, &n);
    if (result != 1) {
      const Step step = fail(result);
      if (step == Step::kWantInput) release_buffers();
      return step;
    }
    opened += n;
  }
  return Step::kDone;
}

RecordLayer::Step RecordLayer::open_records(char* into, std::size_t room, std::size_t& opened) {
  while (opened < room) {
    if (!unread_.empty()) {
      const std::size_t n = std::min(unread_.size(), room - opened);
      std::memcpy(into + opened, unread_.data(), n);
      opened += n;
      unread_.remove_prefix(n);
      continue;
    }
    if (peer_closed()) return Step::kClosed;
    if (arrived_.size() < RecordOpener::kHeader) {
      if (const Step s = read_records(); s != Step::kDone) return s;
      continue;
    }
    const auto* header = reinterpret_cast<const unsigned char*>(arrived_.data());
    // Every record after the handshake is application data on the outside, and the body is never
    // shorter than its tag.
    if (header[0] != RecordSealer::kApplicationData) return broken(SSL_R_UNEXPECTED_RECORD);
    if (header[1] != 3 || header[2] != 3) return broken(SSL_R_WRONG_VERSION_NUMBER);
    const std::size_t body = static_cast<std::size_t>(header[3]) << 8 | header[4];
    if (body > RecordOpener::kMaxBody) return broken(SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
    if (body < TrafficKeys::kTagLength) return broken(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    if (arrived_.size() < RecordOpener::kHeader + body) {
      if (const Step s = read_records(); s != Step::kDone) return s;
      continue;
    }
    if (const Step s = open_record(RecordOpener::kHeader + body, into, room, opened); s != Step::kDone) return s;
  }
  return Step::kDone;
}

RecordLayer::Step RecordLayer::read_records() {
  // A whole record must fit behind what is here, read at once: the unopened rest (less than one
  // record) moves to the front of a new block when it would not; the old block goes back to the pool.
  static_assert(kWholeRead >= RecordOpener::kHeader + RecordOpener::kMaxBody && kWholeRead < kOutputBlock);
  if (!arrived_.data() || arrived_.tailroom() < kWholeRead) {
    Bytes fresh = Bytes::with_room(kOutputBlock, 0);
    std::memcpy(fresh.tail(), arrived_.data(), arrived_.size());
    fresh.commit(arrived_.size());
    arrived_ = std::move(fresh);
  }
  bool ended = false;
  const std::size_t n = source_.read(arrived_.tail(), arrived_.tailroom(), ended);
  arrived_.commit(n);
  if (n > 0) return Step::kDone;
  if (ended) {
    error_ = boost::asio::ssl::error::stream_truncated;
    return Step::kFailed;
  }
  // Nothing is on its way: an idle session keeps no buffer.
  if (arrived_.empty()) arrived_ = Bytes();
  return Step::kWantInput;
}

RecordLayer::Step RecordLayer::open_record(std::size_t size, char* into, std::size_t room, std::size_t& opened) {
  auto* record = reinterpret_cast<unsigned char*>(arrived_.data());
  const std::span<const unsigned char, RecordOpener::kHeader> header(record, RecordOpener::kHeader);
  const std::span<const unsigned char> body(record + RecordOpener::kHeader, size - RecordOpener::kHeader);
  // Straight into the caller's buffer when the plaintext fits there, else in place, to be handed
  // out as room comes.
  const bool fits = room - opened >= body.size() - TrafficKeys::kTagLength;
  auto* out = fits ? reinterpret_cast<unsigned char*>(into + opened) : record + RecordOpener::kHeader;
  const auto got = opener_->open(header, body, out);
  if (!got) return broken(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  const std::span<const unsigned char> content(out, got->length);
  // Its bytes stay where they lie until the next read, which comes only once they are handed out.
  arrived_.drop_front(size);
  switch (got->type) {
    case RecordSealer::kApplicationData:
      if (fits) opened += got->length;
      else unread_ = {reinterpret_cast<const char*>(out), got->length};
      return Step::kDone;
    case RecordSealer::kAlert:
      return take_alert(content);
    case RecordSealer::kHandshake:
      return take_handshake(content);
    default:
      return broken(SSL_R_UNEXPECTED_MESSAGE);
  }
}

RecordLayer::Step RecordLayer::take_alert(std::span<const unsigned char> alert) {
  if (alert.size() != 2) return broken(SSL_R_BAD_LENGTH);
  if (alert[1] == SSL_AD_CLOSE_NOTIFY) {
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
    return Step::kClosed;
  }
  // The server gives up what it was doing and says so; close_notify follows.
  if (alert[1] == SSL_AD_USER_CANCELLED) return Step::kDone;
  // Any other alert ends the session; its name says why, as the library would put it.
  return broken(SSL_AD_REASON_OFFSET + alert[1]);
}

RecordLayer::Step RecordLayer::take_handshake(std::span<const unsigned char> message) {
  // Session tickets are a few hundred bytes; a run of pieces past this is not one.
  constexpr std::size_t kMaxHandshake = 64 * 1024;
  if (handshake_.size() + message.size() > kMaxHandshake) return broken(SSL_R_EXCESSIVE_MESSAGE_SIZE);
  handshake_.append(reinterpret_cast<const char*>(message.data()), message.size());
  while (handshake_.size() >= 4) {
    const auto* m = reinterpret_cast<const unsigned char*>(handshake_.data());
    const std::size_t length = static_cast<std::size_t>(m[1]) << 16 | static_cast<std::size_t>(m[2]) << 8 | m[3];
    if (handshake_.size() < 4 + length) break;
    if (m[0] == SSL3_MT_KEY_UPDATE) {
      // New keys start with the next record, so a KeyUpdate ends the record that carries it.
      if (length != 1 || handshake_.size() != 5 || m[4] > SSL_KEY_UPDATE_REQUESTED) return broken(SSL_R_BAD_KEY_UPDATE);
      if (!opener_->update_key()) return broken(SSL_R_BAD_KEY_UPDATE);
      if (m[4] == SSL_KEY_UPDATE_REQUESTED) key_update_due_ = true;
    } else if (m[0] != SSL3_MT_NEWSESSION_TICKET) {
      // Tickets are passed over: sessions are never resumed. Nothing else may come now.
      return broken(SSL_R_UNEXPECTED_MESSAGE);
    }
    handshake_.erase(0, 4 + length);
  }
  if (handshake_.empty()) std::string().swap(handshake_);
  return Step::kDone;
}

RecordLayer::Step RecordLayer::broken(int reason) {
  // As the library reports its own failures: its error code, in the async runtime's category.
  error_ = boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                                     boost::asio::error::get_ssl_category());
  return Step::kFailed;
}

RecordLayer::Step RecordLayer::seal_records(unsigned char type, std::string_view plaintext) {
  OutputBlocks output(output_);
  while (!plaintext.empty()) {
    const std::string_view record = plaintext.substr(0, kRecordPlaintext);
    if (!sealer_->seal(type, record, output)) {
      error_ = boost::asio::ssl::error::unspecified_system_error;
      return Step::kFailed;
    }
    plaintext.remove_prefix(record.size());
  }
  return Step::kDone;
}

void RecordLayer::close() {
  if (!ssl_ || error_) return;
  (void)seal_gathered();
  if (sealer_) {
    static constexpr char kCloseNotify[] = {SSL3_AL_WARNING, SSL_AD_CLOSE_NOTIFY};
    if (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) return;
    (void)seal_records(RecordSealer::kAlert, {kCloseNotify, sizeof kCloseNotify});
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
    return;
  }
  ERR_clear_error();
  // 0 (sent, the peer's not yet seen) is the expected outcome: the peer's is not waited for.
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::vector<Bytes> RecordLayer::take_output() {
  (void)seal_gathered();
  return std::exchange(output_, {});
}

bool RecordLayer::has_output() const { return !output_.empty() || !gathered_.empty(); }

void RecordLayer::release_buffers() {
  // The library takes its read buffer before it learns that nothing has arrived, and gives it back
  // only once a record has been read out of it: a session that waits for data would keep one.
  // Nothing happens while part of a record is in it.
  (void)SSL_free_buffers(ssl_);
}

bool RecordLayer::peer_closed() const { return ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

void RecordLayer::append_output(const char* data, std::size_t n) {
  OutputBlocks output(output_);
  output.append(data, n);
}

RecordLayer::Step RecordLayer::fail(int result) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_WANT_READ) return Step::kWantInput;
  if (kind == SSL_ERROR_ZERO_RETURN) return Step::kClosed;
  // The first error of the queue, as the async runtime's TLS layer reports it.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_SSL && code != 0) {
    error_ = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
  } else {
    error_ = boost::asio::ssl::error::unspecified_system_error;
  }
  return Step::kFailed;
}

}  // namespace vardune::tls
