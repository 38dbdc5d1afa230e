// The wait before a tunnel or a joined share registers again after losing its relay connection:
// 1 s, doubling after each failed attempt up to 30 s, back to 1 s after every success. The wait
// that is announced is that step; the wait actually taken is drawn between half of it and all of
// it, so that tunnels that lost their connections together (a relay restart) come back spread
// over the step instead of all at the same instant.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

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

  /// The wait to take for the step that starts now, with seconds of `unit` length, for a draw in
  /// [0, 1): half the step at 0, up to the whole step.
  std::chrono::milliseconds wait(std::chrono::milliseconds unit, double draw) const {
    const double fraction = 0.5 + 0.5 * std::clamp(draw, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>((unit * secs_).count()) * fraction));
  }

  /// A draw for wait(), from a generator of the calling thread.
  static double draw() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  }

 private:
  std::uint64_t secs_ = kFirstSecs;
};

}  // namespace vardune::tunnel
