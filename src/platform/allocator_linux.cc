#include "platform/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>

namespace vardune::platform {

void tune_allocator() {
  // Fixed rather than adapting: glibc raises its trim threshold after large frees and then keeps
  // whatever a burst of traffic freed.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void release_free_memory() {
  // Free heap that was already handed back still counts as free: trim again only once a good
  // deal more has been freed since, so that an idle process does not walk its heap every time.
  static std::atomic<std::size_t> free_after_last_trim{0};
  constexpr std::size_t kWorthIt = 4 << 20;
  const std::size_t free_now = mallinfo2().fordblks;
  const std::size_t last = std::min(free_after_last_trim.load(std::memory_order_relaxed), free_now);
  free_after_last_trim.store(last, std::memory_order_relaxed);
  if (free_now < last + kWorthIt) return;
  malloc_trim(0);
  free_after_last_trim.store(mallinfo2().fordblks, std::memory_order_relaxed);
}

void* map_block(std::size_t size) {
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_block(void* block, std::size_t size) { ::munmap(block, size); }

}  // namespace vardune::platform
