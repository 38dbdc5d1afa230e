<<<<<<< HEAD
#include <malloc.h>
#include <windows.h>

=======
>>>>>>> main
#include "platform/allocator.h"

namespace vardune::platform {

<<<<<<< HEAD
void tune_allocator() {}

void release_free_memory() { _heapmin(); }

void* map_block(std::size_t size) { return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

void unmap_block(void* block, std::size_t) { ::VirtualFree(block, 0, MEM_RELEASE); }

=======
// The Windows heap keeps freed blocks of this size for reuse on its own.
void tune_allocator() {}

>>>>>>> main
}  // namespace vardune::platform
