// A barrier for tests that release several threads at once, round after round.
//
// Not std::barrier: in the Windows build's C++ library (GCC 12 over winpthreads, which has no
// futex) its wait can miss the round's last arrival and sleep for ever; under wine on a busy
// machine three threads and the test's own all slept in one round until ctest's time limit.
// Here a wait also gives up after a limit, so that a thread that never arrives fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vardune::testing {

class Barrier {
 public:
  explicit Barrier(std::size_t parties) : parties_(parties) {}

  /// Waits until every party has arrived in this round; false when `limit` passes first (the
  /// round then never completes: stop using the barrier).
  bool arrive_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    const std::uint64_t round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
      return true;
    }
    return changed_.wait_for(lock, limit, [&] { return round_ != round; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const std::size_t parties_;
  std::size_t arrived_ = 0;
  std::uint64_t round_ = 0;
};

}  // namespace vardune::testing
