// The wait before a tunnel or a joined share registers again after losing its relay connection:
// 1 s, doubling after each failed attempt up to 30 s, back to 1 s after every success.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vardune::tunnel {

class Backoff {
 public:
  static constexpr std::uint64_t kFirstSecs = 1;
  static constexpr std::uint64_t kMaxSecs = 30;

  /// The wait, in seconds, that starts now.
  std::uint64_t secs() const { return secs_; }
  /// An attempt failed: the next wait doubles, capped at kMaxSecs.
  void failed() { secs_ = std::min(secs_ * 2, kMaxSecs); }
  /// An attempt succeeded: the next loss waits kFirstSecs again.
  void succeeded() { secs_ = kFirstSecs; }

 private:
  std::uint64_t secs_ = kFirstSecs;
};

}  // namespace vardune::tunnel
