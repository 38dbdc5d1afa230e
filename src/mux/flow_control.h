// The flow control of one stream, both directions, as plain numbers. It is fed the frames that
// arrive for the stream and what the stream's reader and writers do, and says what to do next:
// hand a payload to the reader, drop it, reset the stream, return credit, wake the writers. It
// does no I/O and keeps no clock; the connection performs what it says.
//
// The rules. Each direction of a stream has a window of kInitialWindow bytes of DATA in flight.
// A writer sends a chunk only when the window holds all of it; the peer's WINDOW credit adds to
// the window, which never grows past kMaxWindow. The reader returns credit once kCreditStep bytes
// of DATA have been handed out. A peer that keeps the window never has more than kInitialWindow
// bytes waiting for the reader; one frame more is let pass, and past that the peer ignored the
// window and the stream is reset. Datagrams have no window but take room under the same bound:
// past it they are dropped, as the network may drop them.
//
// Three parties feed it, each from one task at a time: the connection's reader (received,
// not_handed_over), the stream's reader (data_handed_out, datagram_handed_out, credit_due) and
// the stream's writers (take_window). The numbers two of them share are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "mux/frame.h"

namespace vardune::mux {

/// What the connection does with a frame that arrived for a stream.
enum class FlowStep : std::uint8_t {
  kHandOver,     // queue the payload (DATA or DATAGRAM) for the stream's reader
  kDrop,         // discard the frame; nothing else happens
  kReset,        // the peer overran the window: send RESET, reset the stream and forget it
  kWakeWriters,  // WINDOW credit arrived: wake the writers that wait for window
};

class FlowControl {
 public:
  /// Most bytes waiting for the reader: the window and one frame of slack.
  static constexpr std::int64_t kReceiveBound = kInitialWindow + static_cast<std::int64_t>(kMaxDataChunk);

  /// What to do with `frame`, of this stream: DATA, DATAGRAM and WINDOW are counted here; every
  /// other type is not a matter of flow and comes back kDrop. After a kReset everything is dropped.
  FlowStep received(const FrameView& frame);
  /// A payload of `n` bytes that received() said to hand over never reached the reader (its
  /// queue was gone).
  void not_handed_over(std::size_t n);

  /// The reader took `n` bytes of DATA: they count towards the credit owed.
  void data_handed_out(std::size_t n);
  /// The reader took a datagram of `n` bytes.
  void datagram_handed_out(std::size_t n);
  /// The credit to send the peer now as WINDOW, once at least kCreditStep is owed (and then no
  /// longer owed); 0 before that.
  std::uint32_t credit_due();

  /// Takes `need` bytes of send window when it holds them all; false (taking nothing) otherwise.
  bool take_window(std::int64_t need);
  /// Adds WINDOW credit to the send window, up to kMaxWindow.
  void grant(std::uint32_t credit);

  std::int64_t window() const { return window_.load(std::memory_order_relaxed); }
  /// DATA and datagram bytes received and not yet handed out.
  std::int64_t buffered() const { return buffered_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> window_{kInitialWindow};
  std::atomic<std::int64_t> buffered_{0};
  std::uint32_t owed_ = 0;  // the stream's reader only
  bool overrun_ = false;    // the connection's reader only
};

}  // namespace vardune::mux
