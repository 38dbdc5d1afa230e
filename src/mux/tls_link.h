// TlsLink: a relay connection's TCP socket carrying TLS, with the record loop in our hands. A
// write seals a whole batch of messages into records in one output and sends it with one gather
// write (a large batch in a few), where a TLS stream of the async runtime would make one write,
// and one round through the event loop, per record. A read takes whatever the socket has at once,
// several records into a buffer from the pool, and decrypts every record that fits the caller's
// room. While idle it holds no buffer: it waits for the socket to become readable before it
// takes one.
//
// Every call is made on the connection's executor, at most one read and one write at a time. A
// read may leave records that the session itself must send (a key update's answer, the alert of a
// broken session): the read sends them itself when no write is under way, otherwise the write
// takes them along, and a write waits while a read sends. A peer that asks for such answers and
// does not read them cannot make them pile up: while more than RecordLayer::kHeldOutput waits
// behind a write, reading pauses until the write has taken it. output_watch() tells whether bytes
// wait to go out and since when none has moved.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "mux/write_now.h"
#include "tls/record_layer.h"

namespace vardune::mux {

class TlsLink : private tls::RecordLayer::Source {
 public:
  TlsLink(const boost::asio::any_io_executor& executor, std::shared_ptr<boost::asio::ssl::context> config);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  tls::RecordLayer& records() { return records_; }

  /// The client handshake over the connected socket (which it puts in non-blocking mode). Its
  /// errors read as those of the async runtime's TLS stream ("stream truncated" when the
  /// server closes in the middle).
  boost::asio::awaitable<boost::system::error_code> handshake();

  /// Plaintext into `into`, filling each buffer in turn, as much as has arrived; waits only when
  /// nothing has. eof once the server has ended the session with close_notify; stream_truncated
  /// when the connection ends without it.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<const boost::asio::mutable_buffer> into);

  /// Seals every buffer and sends the records, in one write per kSendAt bytes or less. With
  /// `last`, close_notify follows them: nothing can be written after it. `buffers` may be
  /// consumed on the way. Once a write to the socket has failed, every later one fails the same.
  boost::asio::awaitable<boost::system::error_code> write(std::vector<boost::asio::const_buffer>& buffers, bool last);

  /// The writes to the socket, the reader's own included.
  const OutputWatch& output_watch() const { return watch_; }

  /// Sealed bytes collected before a write goes out: enough to send many frames at once, little
  /// enough that the records are still in the cache when the system copies them.
  static constexpr std::size_t kSendAt = 256 * 1024;

  // The link as a stream of the async runtime's kind, for the HTTP reader and writer of the
  // websocket upgrade. Not for bulk data: each call spawns a coroutine.
  using executor_type = boost::asio::any_io_executor;
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<boost::asio::mutable_buffer>(buffers, std::forward<Token>(token), &reading);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<boost::asio::const_buffer>(buffers, std::forward<Token>(token), &writing);
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;
  static boost::asio::awaitable<Outcome> reading(TlsLink* link, std::vector<boost::asio::mutable_buffer> into);
  static boost::asio::awaitable<Outcome> writing(TlsLink* link, std::vector<boost::asio::const_buffer> from);
  template <class Buffer, class Buffers, class Token>
  auto start(const Buffers& buffers, Token&& token,
             boost::asio::awaitable<Outcome> (*op)(TlsLink*, std::vector<Buffer>)) {
    std::vector<Buffer> list(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, op](auto handler, std::vector<Buffer> list) { complete(op(this, std::move(list)), std::move(handler)); },
        token, std::move(list));
  }
  template <class Handler>
  void complete(boost::asio::awaitable<Outcome> work, Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
    boost::asio::co_spawn(socket_.get_executor(), std::move(work),
                          boost::asio::bind_executor(executor, [handler = std::move(handler)](std::exception_ptr e,
                                                                                             Outcome outcome) mutable {
                            if (e) outcome = {boost::asio::error::operation_aborted, 0};
                            std::move(handler)(outcome.first, outcome.second);
                          }));
  }

  // The session's ciphertext: from what was read ahead, else from the socket without waiting (it
  // is non-blocking from the handshake on).
  std::size_t read(char* into, std::size_t room, bool& ended) override;
  // After the session wanted more than the socket had: waits for more, or says why none will come.
  boost::asio::awaitable<boost::system::error_code> wait_for_input();
  boost::system::error_code ended_why() const;

  // Sends everything in the session's output; the first failure is kept in send_error_.
  boost::asio::awaitable<boost::system::error_code> send_output();
  // Sends what reading left in the output, unless a write is under way.
  boost::asio::awaitable<boost::system::error_code> send_what_reading_left();
  // Until the writing side may have changed hands or taken the output: a write ended, or began
  // to send what waited.
  boost::asio::awaitable<void> wait_for_writing();

  boost::asio::ip::tcp::socket socket_;
  boost::system::error_code read_error_;  // how the socket's reading side ended, once it has
  Bytes input_;                           // ciphertext read ahead of the session
  bool drained_ = false;                  // the last read took all the socket had
  tls::RecordLayer records_;
  std::vector<Bytes> sending_;    // records on their way out
  bool writing_ = false;          // a write, or a read's own sending, is under way
  boost::asio::steady_timer writing_changed_;  // never expires: cancelled to wake who waits
  boost::system::error_code send_error_;       // how the first failed write to the socket failed
  OutputWatch watch_;
  std::vector<boost::asio::const_buffer> gather_;
};

}  // namespace vardune::mux
