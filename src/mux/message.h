// One websocket message on its way to the relay: what the connection's writer task takes from
// the outgoing queue and writes, in queue order. Its bytes keep room in front, where the writer
// puts the websocket header after masking them in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"

namespace vardune::mux {

struct Message {
  enum class Kind : std::uint8_t { kText, kBinary, kClose, kPong };

  Kind kind = Kind::kBinary;
  Bytes data;  // a JSON control message, one frame, or a pong's payload; empty for kClose
  // Set for a stream's frames: true once the relay reopened the stream's id, after which
  // nothing of the old stream may go out (the relay would take it for the new stream's).
  std::shared_ptr<const std::atomic<bool>> superseded;

  /// True when the writer must drop this message instead of writing it.
  bool stale() const { return superseded && superseded->load(std::memory_order_relaxed); }

  /// The outgoing queue holds at most this many bytes of messages (and always one message):
  /// bounded by bytes, not by count alone, many streams keep no more data waiting in it than a
  /// few, and what waits stays warm in the cache.
  static constexpr std::size_t kQueueWeightLimit = 2u << 20;
  std::size_t queue_weight() const { return data.size(); }

  static Message text(std::string_view json) { return {Kind::kText, Bytes::copy_of(json)}; }
  static Message binary(std::string_view frame) { return {Kind::kBinary, Bytes::copy_of(frame)}; }
  static Message binary(Bytes frame) { return {Kind::kBinary, std::move(frame)}; }
  /// A websocket Close without status code or reason; nothing queued after it is sent.
  static Message close() { return {Kind::kClose, {}}; }
  /// A protocol pong answering a ping with `payload`.
  static Message pong(std::string_view payload) { return {Kind::kPong, Bytes::copy_of(payload)}; }
};

}  // namespace vardune::mux
