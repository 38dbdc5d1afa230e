// The bytes the C library's heap has handed out and not yet taken back, for tests that count
// what an object keeps while it is idle. Only a difference between two calls on one thread, with
// nothing else running, means anything.
#pragma once

#include <cstddef>
#include <optional>

namespace vardune::testing {

/// nullopt where the system gives no such count.
std::optional<std::size_t> heap_in_use();

}  // namespace vardune::testing
