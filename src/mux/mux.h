// The stream multiplexer of one relay connection.
//
// `Mux` is the shared handle of a live connection: everything sent to the relay goes through its
// bounded outgoing queue (256 messages, the connection-wide back-pressure), and its stream table
// maps stream ids to the streams that are open. Each `Stream` splits into a `StreamWriter` and a
// `StreamReader` that may be used from two tasks at once. Each direction of a stream has a
// 1 MiB window: DATA is sent only while the window allows, and the reader returns credit in steps
// of 256 KiB as the bytes are consumed.
//
// Ownership: the session and every live stream hold the `Mux`. When the last of them lets go
// without `close()`, the connection is closed all the same (a websocket Close is queued), so a
// released connection never lingers. Dropping the last half of a stream that is neither reset nor
// finished both ways sends RESET.
//
// Flow control (both windows, the credit owed, the bound on what waits for the reader) is counted
// by each stream's FlowControl; this file performs what it says.
//
// Locks: one mutex around the stream table, never held across a wait. A stream's counts are atomic.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/notify.h"
#include "base/result.h"
#include "mux/flow_control.h"
#include "mux/frame.h"
#include "mux/message.h"

namespace vardune::mux {

/// Every time-out of a relay connection; tests shorten them.
struct MuxOptions {
  /// A {"type":"ping"} goes out this long after set-up and after each previous ping was queued.
  std::chrono::milliseconds ping_interval{20'000};
  /// The connection counts as lost after this long without any message from the relay, or with
  /// bytes waiting to go out and none of them moving (a relay that stopped reading).
  std::chrono::milliseconds silence_limit{60'000};
  /// A writer waiting for window looks again at least this often, even without a wake-up.
  std::chrono::milliseconds window_recheck{500};
  /// Upper bound on opening a connection (TCP, TLS and the websocket handshake together).
  std::chrono::milliseconds connect_timeout{30'000};
  /// How long the reader goes on after our Close is written, waiting for the relay's answer.
  std::chrono::milliseconds close_answer_wait{5'000};
};

/// What a stream's reader receives, in the order the relay sent it.
struct StreamEvent {
  enum class Kind : std::uint8_t {
    kData,      // bytes of the stream
    kDatagram,  // one datagram (not counted against the window)
    kFin,       // the peer will send no more data
    kReset,     // the stream was aborted or the connection ended; nothing follows
  };
  Kind kind = Kind::kReset;
  Bytes bytes;  // kData and kDatagram only: the frame's payload where it was received

  static StreamEvent data(Bytes b) { return {Kind::kData, std::move(b)}; }
  static StreamEvent datagram(Bytes b) { return {Kind::kDatagram, std::move(b)}; }
  static StreamEvent fin() { return {Kind::kFin, {}}; }
  static StreamEvent reset() { return {Kind::kReset, {}}; }
};

/// How the connection's tasks tell that they have stopped: the writer after the Close or after a
/// write failed (until then a Close that was queued may still be on its way), the reader once the
/// relay answered the Close or the connection ended. A relay that still sends when the socket
/// goes gets a reset, which may throw away the goodbye it has not read yet: the connection is
/// over for both sides only when the reader is done too.
struct WriterEnd {
  std::atomic<bool> done{false};
  std::atomic<bool> reader_done{false};
  Notify changed;
};

class Mux;

/// State shared by the two halves of one stream. Its destruction (the last half gone) runs the
/// drop rule: the stream leaves the table and, unless reset or finished both ways, RESET is sent.
class StreamShared {
 public:
  StreamShared(std::shared_ptr<Mux> mux, std::uint32_t id);
  ~StreamShared();
  StreamShared(const StreamShared&) = delete;
  StreamShared& operator=(const StreamShared&) = delete;

  /// Adds WINDOW credit, up to kMaxWindow, and wakes every writer waiting for it.
  void grant(std::uint32_t credit);
  /// Takes `need` bytes of window when it holds them all.
  bool take_window(std::int64_t need) { return flow.take_window(need); }

  std::uint32_t id() const { return id_; }
  Mux& mux() const { return *mux_; }
  std::int64_t window() const { return flow.window(); }
  /// `frame` (of this stream) as a message that the writer drops once the stream is superseded.
  Message message(Bytes frame) const;
  /// The relay reopened this stream's id: it is reset, and what it queued but has not yet
  /// written is dropped.
  void supersede();
  /// The flag that supersede() sets and that this stream's queued messages carry.
  const std::shared_ptr<std::atomic<bool>>& superseded_flag() const { return superseded_; }

  std::atomic<bool> reset{false};         // aborted: RESET sent or received, or connection ended
  std::atomic<bool> fin_sent{false};      // this side sent CLOSE
  std::atomic<bool> fin_received{false};  // the reader handed out the peer's Fin
  FlowControl flow;
  // Woken by every grant and by every reset (StreamWriter::until_reset relies on the latter).
  Notify window_signal;

 private:
  std::shared_ptr<Mux> mux_;
  const std::uint32_t id_;
  const std::shared_ptr<std::atomic<bool>> superseded_ = std::make_shared<std::atomic<bool>>(false);
};

/// The sending half of a stream. Copies share the same stream.
class StreamWriter {
 public:
  explicit StreamWriter(std::shared_ptr<StreamShared> s) : s_(std::move(s)) {}

  /// Sends `bytes` (kept alive by the caller until this completes) as DATA frames of at most
  /// 64 KiB, each waiting until the whole chunk fits the window. Fails with "stream closed" once
  /// the stream is reset, or with "connection closed"; chunks already sent stay sent.
  boost::asio::awaitable<Status> send(std::string_view bytes);
  /// Sends `chunk` (1 to 64 KiB, made with Bytes::with_room so that the headers fit in front) as
  /// one DATA frame built where its bytes lie, once the whole chunk fits the window. Fails as
  /// send() does.
  boost::asio::awaitable<Status> send_owned(Bytes chunk);
  /// Sends one DATAGRAM frame; a datagram above 65,507 bytes is dropped and counts as success.
  boost::asio::awaitable<Status> send_datagram(std::string_view bytes);
  /// The same for a datagram in a buffer with room in front, sent without a copy.
  boost::asio::awaitable<Status> send_datagram_owned(Bytes datagram);
  /// Sends CLOSE once (never after a reset); always succeeds.
  boost::asio::awaitable<void> close();
  /// Aborts the stream: RESET goes out at most once, however often this is called. Returns at once.
  void reset();

  std::uint32_t id() const { return s_->id(); }
  bool is_reset() const { return s_->reset.load(); }
  /// Completes with true once the stream is reset, by either side or because the connection
  /// ended (at once if it already is); with false when the wait was cancelled first. A task that
  /// waits on something else (a local write) races it with `||` to learn of the reset without
  /// taking the reader's events.
  [[nodiscard]] boost::asio::awaitable<bool> until_reset() const;
  /// Tasks parked right now until this stream's window grows or it is reset: writers waiting for
  /// window and until_reset() callers (for tests that must see a writer wait before they check
  /// that nothing went out).
  std::size_t parked() const { return s_->window_signal.waiting(); }

 private:
  std::shared_ptr<StreamShared> s_;
};

/// The receiving half of a stream. Move-only.
class StreamReader {
 public:
  StreamReader(std::shared_ptr<StreamShared> s, Receiver<StreamEvent> events)
      : s_(std::move(s)), events_(std::move(events)) {}
  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&&) noexcept = default;

  /// The next event. Once the stream is reset or the connection is gone it returns kReset (and
  /// keeps doing so); nothing (and nothing taken) when the wait was cancelled, e.g. by a race it
  /// lost. Credit for bytes handed out earlier goes back at the start of a call once 256 KiB have
  /// built up: a reader that stops calling returns no credit.
  [[nodiscard]] boost::asio::awaitable<std::optional<StreamEvent>> recv();
  /// The next event when one is already there (never waits): lets a reader gather what has
  /// arrived into one write. Same rules as recv() otherwise.
  std::optional<StreamEvent> try_recv();

  std::uint32_t id() const { return s_->id(); }
  /// Bytes received for this stream (DATA and datagrams) and not yet handed out by recv().
  std::int64_t buffered() const { return s_->flow.buffered(); }

 private:
  void return_credit();
  StreamEvent handed_out(std::optional<StreamEvent> event);

  std::shared_ptr<StreamShared> s_;
  Receiver<StreamEvent> events_;
};

/// One multiplexed stream; move the halves to the tasks that use them.
struct Stream {
  StreamWriter writer;
  StreamReader reader;
};

/// A stream that the relay opened, with the OPEN payload.
struct IncomingStream {
  Stream stream;
  OpenMeta meta;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  /// A new connection handle whose messages go to `outgoing`; `executor` runs its detached sends
  /// and timers. Normally made by mux::connect.
  static std::shared_ptr<Mux> create(boost::asio::any_io_executor executor, Sender<Message> outgoing,
                                     MuxOptions options = {});
  /// Closes a connection that was released without close(): a websocket Close is queued.
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  /// Queues one message, waiting for room. Fails with "connection closed" once closed or when
  /// the writer has ended.
  boost::asio::awaitable<Status> send(Message message);
  /// Sends `value` as compact JSON with keys in ascending order, in a text message.
  boost::asio::awaitable<Status> send_json(nlohmann::json value);
  /// Opens a stream of this side (ids 1, 3, 5, …): it is registered before OPEN is queued, so
  /// frames for it are never lost. Fails with "not connected" once closed.
  boost::asio::awaitable<Result<Stream>> open_stream(OpenMeta meta);
  /// Ends the connection: a websocket Close goes out after everything queued before it, nothing
  /// queued later is sent, and every stream gets Reset. Waits for room in the queue, until the
  /// writer has written the Close (or failed), then until the relay has answered it or the
  /// connection ended; cancelled before that (e.g. raced against a timer), it drops the
  /// connection at once and returns.
  boost::asio::awaitable<void> close();

  /// Drops the connection at once, without a goodbye: every stream is reset and the socket
  /// closed. For a goodbye that ran out of time or was cancelled.
  void drop();

  /// Queues `message` without waiting (in the background when the queue is full); discarded
  /// once closed. No order relative to other senders is kept.
  void send_detached(Message message);
  /// Enters `id` in the table, replacing (and resetting) a stream registered under the same id.
  Stream register_stream(std::uint32_t id);
  /// Removes the table entry of `id` if it belongs to `owner`; a newer stream under a reused id
  /// keeps its entry. True when something was removed.
  bool forget_stream(std::uint32_t id, const StreamShared* owner);
  /// Marks the connection closed and resets every stream in the table.
  void shutdown();

  /// Applies one binary message from the relay to the streams. An OPEN yields the new, already
  /// registered stream for the session's incoming queue; everything that does not fit is dropped.
  /// A payload reaches its stream in the buffer it came in.
  std::optional<IncomingStream> dispatch(Bytes message);

  bool is_closed() const { return closed_.load(); }
  std::size_t stream_count() const;
  const MuxOptions& options() const { return options_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  /// A new sending handle on the outgoing queue (the keepalive and the reader's pongs use one).
  Sender<Message> outgoing() const { return outgoing_; }
  /// How to drop the connection without a goodbye, and how to tell when the writer is done;
  /// set once by whoever starts its tasks (close() does not wait for a writer it was not told of).
  void set_abort(std::function<void()> abort) { abort_ = std::move(abort); }
  void set_writer_end(std::shared_ptr<WriterEnd> end) { writer_end_ = std::move(end); }

 private:
  struct Entry {
    UnboundedSender<StreamEvent> events;
    std::weak_ptr<StreamShared> shared;
    const StreamShared* owner;  // identity only: tells a reused id's new entry from ours
    std::shared_ptr<std::atomic<bool>> superseded;  // the stream's flag, kept past its end
  };
  struct Lookup {
    std::optional<UnboundedSender<StreamEvent>> events;
    std::shared_ptr<StreamShared> shared;
    const StreamShared* owner = nullptr;
  };

  Mux(boost::asio::any_io_executor executor, Sender<Message> outgoing, MuxOptions options);
  Lookup lookup(std::uint32_t id);
  /// Does what the stream's flow control said about `frame` (in `message`).
  void follow(FlowStep step, const FrameView& frame, Bytes message, Lookup& found);
  void overrun(std::uint32_t id, Lookup& found);

  boost::asio::any_io_executor executor_;
  Sender<Message> outgoing_;
  const MuxOptions options_;
  mutable std::mutex streams_mu_;
  std::unordered_map<std::uint32_t, Entry> streams_;
  // Streams that left the table while messages of theirs may still wait in the outgoing queue
  // (a final CLOSE, say): should the relay open their id again, those are dropped too. An entry
  // lives as long as a queued message holds its flag; expired ones are swept now and then.
  std::unordered_map<std::uint32_t, std::weak_ptr<std::atomic<bool>>> retired_;
  std::atomic<std::uint32_t> next_id_{1};
  std::atomic<bool> closed_{false};
  std::atomic<bool> goodbye_queued_{false};  // close() has queued the websocket Close
  std::function<void()> abort_;
  std::shared_ptr<WriterEnd> writer_end_;
};

}  // namespace vardune::mux
