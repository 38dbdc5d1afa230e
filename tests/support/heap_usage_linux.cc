#include "support/heap_usage.h"

#include <malloc.h>

namespace vardune::testing {

std::optional<std::size_t> heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  // Chunks in use in every arena, and the large ones mapped on their own.
  return info.uordblks + info.hblkhd;
}

}  // namespace vardune::testing
