#include "platform/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

namespace vardune::platform {

void tune_allocator() {
  // Fixed rather than adapting: glibc raises its trim threshold after large frees and then keeps
  // whatever a burst of traffic freed.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void release_free_memory() { malloc_trim(0); }

void* map_block(std::size_t size) {
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_block(void* block, std::size_t size) { ::munmap(block, size); }

}  // namespace vardune::platform
