// RecordLayer: one TLS client session over bytes, with no I/O of its own. Ciphertext comes in from
// a Source that the caller provides (bytes read from a socket, or kept in memory), which the
// session asks for each record's header and then its body; what is to be sent is collected with
// take_output(). The TLS library seals and opens every record, of every version and suite; what
// is ours is the loop around it: sealing appends records to the output as they are made, so a
// whole batch of messages becomes one run of records that one gather write sends, and opening
// decrypts every record that has arrived, as far as the caller's room goes.
//
// The session's buffers (the library's record buffers, the output blocks) are held only while they
// carry bytes: an idle session keeps none of them. Everything else it shares with the one client
// configuration it was made from, which it keeps alive.
//
//   RecordLayer tls(config, source);
//   tls.name_server("relay.example", true);
//   while (tls.handshake() == RecordLayer::Step::kWantInput) { send(tls.take_output()); wait_for_input(); }
//   tls.seal(frame); send(tls.take_output());
//
// What the library writes while reading (the answer to a server's key update request, a warning
// that declines a renegotiation) is held in the output too. A server can ask for such answers
// faster than a connection that stopped reading takes them, so opening stops while more than
// kHeldOutput waits: open() says kWantToSend, and goes on once the output has been taken.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace vardune::tls {

class RecordLayer {
 public:
  enum class Step {
    kDone,       // the handshake is complete / everything asked for was done
    kWantInput,  // more ciphertext must arrive first (the source had none)
    kClosed,     // the peer ended the session (close_notify): nothing more will arrive
    kFailed,     // the session is broken, or the source ended in the middle; see error()
    kWantToSend, // more than kHeldOutput waits in the output: take it before more is opened
  };

  /// Where ciphertext comes from.
  class Source {
   public:
    /// Up to `room` bytes into `into`, as many as there are now; 0 when there are none yet. Sets
    /// `ended` (and returns 0) once no more will ever come.
    virtual std::size_t read(char* into, std::size_t room, bool& ended) = 0;

   protected:
    ~Source() = default;
  };

  /// The most plaintext one record carries.
  static constexpr std::size_t kRecordPlaintext = 16 * 1024;
  /// The output beyond which opening stops (see kWantToSend): hundreds of a key update's
  /// answers, far more than a server that is not flooding us ever asks for at once.
  static constexpr std::size_t kHeldOutput = 16 * 1024;

  /// A client session with `config`, which it keeps alive, reading from `source`, which must
  /// outlive it.
  RecordLayer(std::shared_ptr<boost::asio::ssl::context> config, Source& source);
  ~RecordLayer();
  RecordLayer(const RecordLayer&) = delete;
  RecordLayer& operator=(const RecordLayer&) = delete;

  /// Names the server before the handshake (see tls::name_server).
  Status name_server(const std::string& host, bool check_name);

  /// Runs the handshake as far as the input allows; its messages land in the output.
  Step handshake();

  /// Encrypts `plaintext` into records appended to the output. Records are full: what does not
  /// fill one (a small piece, a frame's tail) waits to share a record with what follows, and is
  /// sealed at the latest by take_output().
  /// kFailed once the session is broken or ended by close().
  Step seal(std::string_view plaintext);

  /// Decrypts what has arrived into `into`, record after record, until `into` is full, no whole
  /// record is left, or more than kHeldOutput waits in the output (kWantToSend). `opened` is set
  /// to the bytes written. kDone when `into` is full. A failure leaves the library's alert to the
  /// server in the output.
  Step open(char* into, std::size_t room, std::size_t& opened);

  /// Appends close_notify: the session sends nothing after it.
  void close();

  /// Moves the sealed records (in blocks, oldest first) to the caller; the output is empty after.
  std::vector<Bytes> take_output();
  bool has_output() const;
  /// Sealed bytes in the output (the gathered piece not counted).
  std::size_t output_size() const { return output_size_; }

  /// True once the peer's close_notify was read (the library counts a fatal alert as a close as
  /// well; that is a failure here).
  bool peer_closed() const { return peer_closed_; }
  /// Why the session failed: its first error (the library's, as the async runtime's TLS layer
  /// reports it); what fails after it does not replace it.
  boost::system::error_code error() const { return error_; }
  /// The result of the check of the server's certificate (an X509_V_ERR_* code): why a
  /// handshake that failed with "certificate verify failed" refused it. X509_V_OK (0) until a
  /// check has refused one.
  long verify_result() const;

 private:
  friend struct RecordBio;
  Step fail(int result);
  Step seal_gathered();
  /// Appends `piece` (no more than the gathered record still takes) to it; returns its size.
  std::size_t gather(std::string_view piece);
  void release_buffers();
  Step write_records(std::string_view plaintext);
  void append_output(const char* data, std::size_t n);

  std::shared_ptr<boost::asio::ssl::context> config_;
  Source& source_;
  SSL* ssl_ = nullptr;
  std::vector<Bytes> output_;
  std::size_t output_size_ = 0;
  bool held_back_ = false;  // the last read was refused input because the output was full
  Bytes gathered_;  // plaintext waiting to share a record
  boost::system::error_code error_;
  bool peer_closed_ = false;
};

}  // namespace vardune::tls
