/*
 * Both sides of a stop signal share one StopState: a boolean under a shared mutex, a version
 * counter bumped by each set, counts of writers and readers, a closed flag and a Notify for waking
 * waiters. Copying a StopSender or StopSignal adds to its count; destroying or resetting one takes
 * it away, and the last writer to go marks the state closed and wakes every waiter. `set` changes
 * the value and version together under the exclusive lock and wakes waiters after unlocking.
 * `stopped` compares its remembered version with the shared one to notice sets it has not seen
 * yet.
 */
#include "signals/stop.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/notify.h"

namespace vardune::signals {
namespace detail {

struct StopState {
  mutable std::shared_mutex mu;  // guards value
  bool value = false;
  std::atomic<std::uint64_t> version{0};
  // Both counts start at 1 because stop_signal hands out its first sender and signal without
  // incrementing.
  std::atomic<std::size_t> writers{1};
  std::atomic<std::size_t> readers{1};
  std::atomic<bool> closed{false};
  Notify changed;
};

}  // namespace detail

StopSender::StopSender(const StopSender& other) : s_(other.s_) {
  if (s_) s_->writers.fetch_add(1);
}
// The moved-from sender is left with a null state, so its destructor and reset do nothing and the
// writer count stays the same.
StopSender::StopSender(StopSender&& other) noexcept : s_(std::move(other.s_)) {}
// The parameter holds a copy or a move; after the swap it carries the old state away, and its
// destructor releases that writer.
StopSender& StopSender::operator=(StopSender other) noexcept {
  std::swap(s_, other.s_);
  return *this;
}
StopSender::~StopSender() { reset(); }

void StopSender::reset() {
  if (!s_) return;
  auto s = std::exchange(s_, nullptr);
  // fetch_sub returns the count before the decrement, so 1 means this was the last writer.
  if (s->writers.fetch_sub(1) == 1) {
    s->closed.store(true);
    s->changed.notify_all();
  }
}

bool StopSender::set() const {
  {
    std::unique_lock lock(s_->mu);
    // No reader is left, so the value is not changed and false is returned.
    if (s_->readers.load() == 0) return false;
    s_->value = true;
    s_->version.fetch_add(1);
  }
  // Waking happens after the lock is released, so woken readers are not blocked by it when they
  // call value().
  s_->changed.notify_all();
  return true;
}

bool StopSender::has_readers() const { return s_->readers.load() != 0; }

std::size_t StopSender::waiting() const { return s_->changed.waiting(); }

StopSignal StopSender::subscribe() const {
  s_->readers.fetch_add(1);
  // The new reader starts at the current version, so a set made before it subscribed does not
  // count as a change; value() still reports it.
  return StopSignal(s_, s_->version.load());
}

StopSignal::StopSignal(std::shared_ptr<detail::StopState> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
StopSignal::StopSignal(const StopSignal& other) : s_(other.s_), seen_(other.seen_) {
  if (s_) s_->readers.fetch_add(1);
}
StopSignal::StopSignal(StopSignal&& other) noexcept : s_(std::move(other.s_)), seen_(other.seen_) {}
StopSignal& StopSignal::operator=(StopSignal other) noexcept {
  std::swap(s_, other.s_);
  std::swap(seen_, other.seen_);
  return *this;
}
// A moved-from signal has a null state and leaves the reader count alone.
StopSignal::~StopSignal() {
  if (s_) s_->readers.fetch_sub(1);
}

bool StopSignal::value() const {
  std::shared_lock lock(s_->mu);
  return s_->value;
}

std::pair<StopSender, StopSignal> stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  // The state starts with one writer and one reader, counted already.
  return {StopSender(state), StopSignal(state, 0)};
}

// The signal is taken by value, so this wait holds its own reader for as long as it runs and can
// update seen_ freely.
boost::asio::awaitable<bool> stopped(StopSignal signal) {
  auto& s = *signal.s_;
  for (;;) {
    if (signal.value()) co_return true;
    // Register for the wake-up first, then compare versions, so no change slips between.
    const auto epoch = s.changed.epoch();
    const auto version = s.version.load();
    // A newer version means a set happened since the last look, for example seen 0 and version 1;
    // the loop goes round and value() now returns true.
    if (version != signal.seen_) {
      signal.seen_ = version;
      continue;
    }
    // With the writers gone nothing can change any more: this waits until cancelled.
    if (!co_await s.changed.wait(epoch)) co_return false;
  }
}

}  // namespace vardune::signals
