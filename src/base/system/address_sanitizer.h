// Memory that the program hands out itself (pooled blocks), told to AddressSanitizer: it only
// knows the heap, so a block that sits in a pool, or the bytes past a block's end, can be read
// and written without a report unless they are marked. Without the sanitizer all of this is
// nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VARDUNE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARDUNE_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VARDUNE_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace vardune::system {

/// True in a build with AddressSanitizer.
#ifdef VARDUNE_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

/// Any access to `size` bytes at `memory` is reported from now on, until unpoison_memory.
/// `memory` is aligned to 8 bytes; so is `size`, or the bytes up to the next multiple of 8 stay
/// usable.
inline void poison_memory(const void* memory, std::size_t size) {
#ifdef VARDUNE_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(memory, size);
#else
  (void)memory, (void)size;
#endif
}

/// The `size` bytes at `memory` may be used again.
inline void unpoison_memory(const void* memory, std::size_t size) {
#ifdef VARDUNE_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(memory, size);
#else
  (void)memory, (void)size;
#endif
}

}  // namespace vardune::system
