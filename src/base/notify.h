// Notify: wakes coroutines (and plain threads) that wait for a change of shared state that is
// guarded elsewhere. A coroutine is resumed on its own executor; one on the waker's own worker
// thread without any cross-thread hand-over. A coroutine still waiting when its io_context goes
// is destroyed with the context's other pending work. Read `epoch()` before checking the state;
// `wait(epoch)` completes as soon as `notify_all()` has been called since, so a change between
// the check and the wait is never lost. A wait says why it woke: true for a change, false when
// it was cancelled (it lost a race with `||`, or its task was aborted) or the Notify went away.
// It never throws: a race is lost many times a second on busy paths, and the caller decides what
// a lost wait means.
// notify_one() suits waiters that each take one unit of something (a free slot): it wakes only
// the one that has waited longest, instead of all of them to find one winner.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vardune {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  std::uint64_t epoch() const;
  /// Coroutines and threads waiting right now (for tests that must see a waiter left behind).
  std::size_t waiting() const;
  /// Advances the epoch and wakes every waiter. Cheap when nobody waits.
  void notify_all();
  /// Advances the epoch and wakes the coroutine that has waited longest (the blocked threads when
  /// no coroutine waits). Every other waiter keeps waiting although the epoch moved: use it only
  /// where the woken one takes what changed, or passes the change on.
  void notify_one();

  /// Completes once the epoch differs from `seen` (at once if it already does): true. False when
  /// the wait was cancelled or the Notify went away first; a caller that gets false must not wait
  /// again (its next co_await in a cancelled task throws).
  [[nodiscard]] boost::asio::awaitable<bool> wait(std::uint64_t seen);

  /// Blocks the calling thread until the epoch differs from `seen` or `deadline` passes;
  /// returns false on time-out. Never call this on a runtime worker.
  bool wait_blocking_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
  void wait_blocking(std::uint64_t seen);

  struct State;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

 private:
  static void wake_all(const std::shared_ptr<State>& state, boost::system::error_code ec);
  /// The initiation of wait(): parks the handler with the cancellation slot it came with.
  static auto parking(std::shared_ptr<State> state, std::uint64_t seen, boost::asio::any_io_executor executor);
  static void park(const std::shared_ptr<State>& state, std::uint64_t seen, Handler handler,
                   boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot);

  std::shared_ptr<State> state_;
};

}  // namespace vardune
