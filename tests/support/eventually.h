// Waiting for a state that another thread or process brings about. A test that sleeps for a
// fixed time instead assumes how soon that happens, and on a busy machine it sometimes is not.
#pragma once

#include <chrono>
#include <thread>

namespace vardune::testing {

/// Polls `condition` from the calling thread until it holds; false when `limit` passes first.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vardune::testing
