// The stop signal: a single boolean broadcast from a front-end (the writer: Ctrl+C, the
// dashboard's quit key, a stop button) to the work it started (the readers: sessions, joined
// shares, a device login). It starts false and, once set, stays true.
//
//   auto [stop_tx, stop] = signals::stop_signal();
//   auto raced = co_await (run() || signals::stopped(stop));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

namespace vardune::signals {

namespace detail {
struct StopState;
}

class StopSignal;

/// The writing side. Copies are further writers; when the last one is released the signal is
/// closed and waiting readers wake (a wait that has not seen true then never completes).
class StopSender {
 public:
  StopSender(const StopSender& other);
  StopSender(StopSender&& other) noexcept;
  StopSender& operator=(StopSender other) noexcept;
  ~StopSender();

  /// Sets the value to true and wakes every reader. Refused (false, nothing changes) when no
  /// reader exists any more.
  bool set() const;
  bool has_readers() const;
  /// A new reader that starts at the current value.
  StopSignal subscribe() const;
  /// Readers parked in `stopped` right now (tests check that a wait that lost a race is gone).
  std::size_t waiting() const;
  /// Releases this writer early.
  void reset();

 private:
  friend std::pair<StopSender, StopSignal> stop_signal();
  explicit StopSender(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::StopState> s_;
};

/// A reading side. Copies are further readers and remember the version they have seen.
class StopSignal {
 public:
  StopSignal(const StopSignal& other);
  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal other) noexcept;
  ~StopSignal();

  /// The current value: true means stop now.
  bool value() const;

 private:
  friend class StopSender;
  friend std::pair<StopSender, StopSignal> stop_signal();
  friend boost::asio::awaitable<bool> stopped(StopSignal signal);
  StopSignal(std::shared_ptr<detail::StopState> s, std::uint64_t seen);
  std::shared_ptr<detail::StopState> s_;
  std::uint64_t seen_ = 0;
};

/// A new signal holding false, with its one writer and one reader.
std::pair<StopSender, StopSignal> stop_signal();

/// Completes with true once the signal is true: at once if it already is. Cancelled first (it
/// lost a race with `||`), it completes with false and never throws. When every writer is
/// released while the value is still false, only a cancellation ends it.
[[nodiscard]] boost::asio::awaitable<bool> stopped(StopSignal signal);

}  // namespace vardune::signals
