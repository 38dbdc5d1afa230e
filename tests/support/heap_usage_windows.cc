/*
 * Walks the C runtime heap and sums the used blocks; a walk that stops short of the heap's end
 * gives nullopt.
 */
#include "support/heap_usage.h"

#include <malloc.h>

namespace vardune::testing {

std::optional<std::size_t> heap_in_use() {
  _HEAPINFO entry{};
  std::size_t used = 0;
  int status = _HEAPOK;
  while ((status = _heapwalk(&entry)) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  if (status != _HEAPEND) return std::nullopt;
  return used;
}

}  // namespace vardune::testing
