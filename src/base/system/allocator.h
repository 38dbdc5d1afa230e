// Process-wide tuning of the memory allocator, and blocks of memory straight from the system.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace vardune {
class Notify;
}

namespace vardune::system {

/// Done once at start-up, before any thread starts: freed heap memory goes back to the system
/// at the allocator's usual threshold (frame buffers come from map_block, not the heap).
void tune_allocator();

/// What the program knows it has let go of, from any thread: a stream that held a local socket
/// (its buffers, its state), a relay connection, or `bytes` of buffers in general.
/// release_free_memory goes by these notes, not by a look at the heap.
void note_stream_ended();
void note_connection_ended();
void note_released(std::size_t bytes);
/// True when a call of release_free_memory has something to decide: notes since it last looked,
/// or a burst noted before whose quiet tick is still owed. While it is false the periodic calls
/// can stop.
bool release_noted();
/// Wakes `waker` (notify_all, from the thread that notes) whenever release_noted turns true,
/// until forget_release_waker is called with it. For a tick that sleeps while nothing ends.
void add_release_waker(Notify* waker);
void forget_release_waker(Notify* waker);

/// Hands free heap memory back to the system, also from the middle of the heap, when the notes
/// since the previous call say it is worth it (see TrimDecision); otherwise it does nothing and
/// looks at nothing. A trim walks the heap: for a periodic tick, not for every free.
void release_free_memory();

/// When to hand free heap back, fed once a tick with the bytes noted released since the previous
/// tick: once a good deal has been let go of, or once a burst of ending work is over (a tick
/// with nothing new after some had ended). An idle program never trims.
class TrimDecision {
 public:
  static constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  static constexpr std::size_t kAfterBurst = std::size_t{256} << 10;

  /// True: trim now.
  bool tick(std::size_t released) {
    pending_ += released;
    const bool due = pending_ >= kWorthIt || (released == 0 && pending_ >= kAfterBurst);
    if (due) pending_ = 0;
    return due;
  }
  /// True when the next tick trims even if nothing new is noted by then: that tick is owed.
  bool owes_tick() const { return pending_ >= kAfterBurst; }

 private:
  std::size_t pending_ = 0;
};

namespace detail {
/// The platform's trim of the heap.
void trim_heap();
}  // namespace detail

/// A zero-filled, page-aligned block of `size` bytes from the system; nullptr when there is no
/// memory. unmap_block gives it back at once.
void* map_block(std::size_t size);
void unmap_block(void* block, std::size_t size);

/// Held for as long as a stream keeps a local socket on `executor`'s event loop. The loop keeps a
/// small record for every socket it has watched at once and reuses those records, never frees
/// them; made one at a time while streams open, they end up scattered between the streams' own
/// memory, and after the streams close each one keeps a page of freed memory from going back to
/// the system (about 5 KiB per stream of the busiest moment). Whenever more sockets are held
/// than ever before, records are made ahead in a batch, side by side.
class SocketSlot {
 public:
  explicit SocketSlot(const boost::asio::any_io_executor& executor);
  ~SocketSlot();
  SocketSlot(SocketSlot&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
  SocketSlot& operator=(SocketSlot&&) = delete;
  SocketSlot(const SocketSlot&) = delete;

 private:
  struct Count;
  Count* count_ = nullptr;
};

}  // namespace vardune::system
