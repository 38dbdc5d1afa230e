// Process-wide tuning of the memory allocator, and blocks of memory straight from the system.
#pragma once

#include <cstddef>

namespace vardune::platform {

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

}  // namespace vardune::platform
