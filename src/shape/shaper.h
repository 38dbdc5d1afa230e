// The traffic shaper: the stage that sits in each shaped direction of a forwarded stream and
// releases queued chunks at the times a simulated network would deliver them (latency, jitter,
// a bandwidth cap, and loss seen as a retransmission delay). It delays and paces but never
// reorders or discards: release times never decrease.
//
//   auto [tx, consumer] = shape::shape_queue();
//   // producer: ShapedChunk chunk{Clock::now(), bytes};  (named first: docs/coroutines.md)
//   //           co_await tx.send(std::move(chunk));  (or try_send for datagrams)
//   // consumer: while (auto bytes = co_await shape::shaper_task(consumer, shaping, true)) ...
//   (ShapedChunk holds Bytes: the bytes travel in the buffer they were read into.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/channel.h"
#include "spec/spec.h"

namespace vardune::shape {

using Clock = std::chrono::steady_clock;

/// How many chunks one shaped direction holds before its producer waits (or drops a datagram).
inline constexpr std::size_t kQueueCapacity = 256;

/// The delay a chunk that draws loss is held back by at least: a simulated retransmission.
inline constexpr std::chrono::milliseconds kLossPenaltyFloor{200};

/// One piece of traffic waiting in a shaping queue, stamped when its producer read it. Its bytes
/// keep the buffer they were read into, with room in front for the frame headers.
struct ShapedChunk {
  Clock::time_point arrival;
  Bytes data;
};

/// The consuming side of a shaping queue: the queue's receiver and the instant the last chunk
/// was released (the stage's start before the first). One per stage; never shared.
struct ShapeConsumer {
  Receiver<ShapedChunk> queue;
  Clock::time_point next_release;
};

/// A new queue of kQueueCapacity chunks. The consumer's next-release instant starts at `start`
/// (the time the consuming stage starts).
std::pair<Sender<ShapedChunk>, ShapeConsumer> shape_queue(Clock::time_point start = Clock::now());

/// A uniform number in [0, 1) from a fast generator of the calling thread (not cryptographic).
double random_unit();

/// The release time of one chunk, the whole schedule in plain arithmetic so that it can be
/// checked without a clock. Draws one number for jitter always, and a second for loss only when
/// `loss_as_delay` is set and loss is above zero; advances `next_release` to the result.
/// Instants saturate instead of overflowing for absurdly long durations.
Clock::time_point release_time(Clock::time_point arrival, std::size_t length, const spec::Shaping& shaping,
                               bool loss_as_delay, Clock::time_point& next_release,
                               const std::function<double()>& draw = random_unit);

/// The next chunk's bytes at its release time, or nothing once the queue is closed and empty or
/// the wait was cancelled.
/// Each sending stage awaits this in a loop. Datagram relays pass `loss_as_delay` false (they
/// drop by the loss rate before queuing); byte streams pass true.
boost::asio::awaitable<std::optional<Bytes>> shaper_task(ShapeConsumer& consumer, const spec::Shaping& shaping,
                                                              bool loss_as_delay);

}  // namespace vardune::shape
