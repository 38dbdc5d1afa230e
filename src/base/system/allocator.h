// Process-wide tuning of the memory allocator, and blocks of memory straight from the system.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace vardune::system {

/// Done once at start-up, before any thread starts: freed heap memory goes back to the system
/// at the allocator's usual threshold (frame buffers come from map_block, not the heap).
void tune_allocator();

/// Hands free heap memory back to the system, also from the middle of the heap, when a good deal
/// more of it lies free than after the previous call. Costs a walk over the heap when it does:
/// for a periodic tick, not for every free.
void release_free_memory();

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
