#include "tls/record_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>

#include "tls/tls.h"

namespace vardune::tls {

namespace {

// Output is collected in blocks of the buffer pool, each holding several records.
constexpr std::size_t kOutputBlock = Bytes::kBlockCapacity;

}  // namespace

// The session's only BIO, both ways: reads come from the caller's source, writes go to the output
// blocks. It never blocks: a source with nothing yet asks to be retried, and every write is taken
// whole, so that the library seals a whole batch in one call.
struct RecordBio {
  static RecordLayer& of(BIO* bio) { return *static_cast<RecordLayer*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, std::size_t n, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    of(bio).append_output(data, n);
    *written = n;
    return 1;
  }

  static int read(BIO* bio, char* into, std::size_t room, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    RecordLayer& layer = of(bio);
    *read = 0;
    // Reading stops while its answers wait to go: the library may not take another record.
    if (layer.output_size_ > RecordLayer::kHeldOutput) {
      layer.held_back_ = true;
      BIO_set_retry_read(bio);
      return 0;
    }
    bool ended = false;
    *read = layer.source_.read(into, room, ended);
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
}

RecordLayer::~RecordLayer() {
  if (ssl_) SSL_free(ssl_);
}

Status RecordLayer::name_server(const std::string& host, bool check_name) {
  if (!ssl_) return Error::from_code(error_);
  return tls::name_server(ssl_, host, check_name);
}

long RecordLayer::verify_result() const { return ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK; }

RecordLayer::Step RecordLayer::handshake() {
  if (!ssl_ || error_) return Step::kFailed;
  held_back_ = false;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result != 1) return fail(result);
  release_buffers();
  return Step::kDone;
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
  // terminator that passes records on one by one). What lies whole in `plaintext` is handed to
  // the library where it lies; only the pieces that top up or start a record are copied.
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
  // A broken session sends nothing more but its alert: the piece is dropped, and the library is
  // not asked to seal it (which would fail with a reason of its own in place of the first).
  if (error_) {
    gathered_ = Bytes();
    return Step::kFailed;
  }
  const Step s = write_records(gathered_.view());
  gathered_ = Bytes();
  return s;
}

RecordLayer::Step RecordLayer::write_records(std::string_view plaintext) {
  // A stale error left on this thread by someone else would make a failure look like another.
  ERR_clear_error();
  std::size_t written = 0;
  // The BIO takes every record at once, so the library writes all of it in one call (a KeyUpdate
  // that the server asked for goes first, under the old keys).
  const int result = SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written);
  if (result == 1) return Step::kDone;
  const Step s = fail(result);
  // A session that wants to read before it writes has a handshake under way, which it was
  // told to refuse: nothing this loop can carry on with.
  if (s != Step::kFailed) {
    if (!error_) error_ = boost::asio::ssl::error::unspecified_system_error;
    return Step::kFailed;
  }
  return s;
}

RecordLayer::Step RecordLayer::open(char* into, std::size_t room, std::size_t& opened) {
  opened = 0;
  if (!ssl_ || error_) return Step::kFailed;
  held_back_ = false;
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

void RecordLayer::close() {
  if (!ssl_ || error_) return;
  (void)seal_gathered();
  ERR_clear_error();
  // 0 (sent, the peer's not yet seen) is the expected outcome: the peer's is not waited for.
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::vector<Bytes> RecordLayer::take_output() {
  (void)seal_gathered();
  output_size_ = 0;
  return std::exchange(output_, {});
}

bool RecordLayer::has_output() const { return !output_.empty() || !gathered_.empty(); }

void RecordLayer::release_buffers() {
  // The library takes its read buffer before it learns that nothing has arrived, and gives it back
  // only once a record has been read out of it: a session that waits for data would keep one.
  // Nothing happens while part of a record is in it.
  (void)SSL_free_buffers(ssl_);
}


void RecordLayer::append_output(const char* data, std::size_t n) {
  output_size_ += n;
  while (n > 0) {
    if (output_.empty() || output_.back().tailroom() == 0) output_.push_back(Bytes::with_room(kOutputBlock, 0));
    Bytes& block = output_.back();
    const std::size_t k = std::min(n, block.tailroom());
    std::memcpy(block.tail(), data, k);
    block.commit(k);
    data += k;
    n -= k;
  }
}

RecordLayer::Step RecordLayer::fail(int result) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_WANT_READ) return held_back_ ? Step::kWantToSend : Step::kWantInput;
  if (kind == SSL_ERROR_ZERO_RETURN) {
    peer_closed_ = true;
    return Step::kClosed;
  }
  // The first error of the queue, as the async runtime's TLS layer reports it.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // What broke the session is what the caller learns; later calls fail for that same reason.
  if (error_) return Step::kFailed;
  if (kind == SSL_ERROR_SSL && code != 0) {
    error_ = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
  } else {
    error_ = boost::asio::ssl::error::unspecified_system_error;
  }
  return Step::kFailed;
}

}  // namespace vardune::tls
