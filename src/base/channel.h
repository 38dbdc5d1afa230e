// Multi-producer channels between tasks. The receiver gets every item that was sent, in order,
// and then the end (nullopt) once the last sender has been released: the end travels behind the
// items, never ahead of them. Dropping the receiver makes every later send fail, and the items
// still buffered are destroyed.
//
//   auto [tx, rx] = unbounded_channel<TunnelEvent>();   // send never waits
//   auto [tx, rx] = channel<Message>(256);              // send waits for room
//
// An item type may also weigh its items: with a member `queue_weight()` and a constant
// `kQueueWeightLimit`, a bounded channel holds items up to that total weight as well as up to
// its count (and always one item, however heavy, so that nothing waits for ever).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/notify.h"

namespace vardune {

template <class T>
concept Weighed = requires(const T& item) {
  { item.queue_weight() } -> std::convertible_to<std::size_t>;
  { T::kQueueWeightLimit } -> std::convertible_to<std::size_t>;
};

namespace detail {

template <class T>
std::size_t weight_of(const T& item) {
  if constexpr (Weighed<T>) return item.queue_weight();
  else return 0;
}

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t weight = 0;  // of the items buffered, for a Weighed T
  std::size_t senders = 1;
  bool receiver_alive = true;
  Notify readable;  // an item arrived, or the last sender left
  Notify writable;  // room appeared, or the receiver left

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void release_sender() {
    bool last;
    {
      std::lock_guard lock(mu);
      last = --senders == 0;
    }
    if (last) readable.notify_all();
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : s_(other.s_) {
    if (s_) s_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~SenderBase() { reset(); }

  /// Releases this sender early; the receiver ends once every sender is released.
  void reset() {
    if (s_) std::exchange(s_, nullptr)->release_sender();
  }
  /// True when the receiver is gone (every send fails from now on).
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }
  /// Senders waiting for room right now (for tests).
  std::size_t waiting() const { return s_->writable.waiting(); }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<ChannelState<T>> s_;
};

}  // namespace detail

enum class TrySend { kSent, kFull, kClosed };

/// Sending side of a bounded channel; copies are further senders.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  /// Waits for room, then queues `value`. False when the receiver is gone, or when the wait for
  /// room was cancelled (nothing queued then).
  boost::asio::awaitable<bool> send(T value) {
    auto& s = *this->s_;
    for (;;) {
      const auto seen = s.writable.epoch();
      switch (try_send_ref(value)) {
        case TrySend::kSent: co_return true;
        case TrySend::kClosed: co_return false;
        case TrySend::kFull: break;
      }
      if (!co_await s.writable.wait(seen)) co_return false;
    }
  }

  /// Queues `value` when there is room; on kFull and kClosed `value` is left untouched.
  TrySend try_send(T& value) { return try_send_ref(value); }
  TrySend try_send(T&& value) { return try_send_ref(value); }

  /// Like send(), blocking the calling thread (never a runtime worker) up to `deadline`.
  TrySend send_blocking_until(T value, std::chrono::steady_clock::time_point deadline) {
    auto& s = *this->s_;
    for (;;) {
      const auto seen = s.writable.epoch();
      const TrySend r = try_send_ref(value);
      if (r != TrySend::kFull) return r;
      if (!s.writable.wait_blocking_until(seen, deadline)) return TrySend::kFull;
    }
  }

 private:
  friend struct ChannelAccess;

  TrySend try_send_ref(T& value) {
    auto& s = *this->s_;
    {
      std::lock_guard lock(s.mu);
      if (!s.receiver_alive) return TrySend::kClosed;
      if (s.items.size() >= s.capacity) return TrySend::kFull;
      const std::size_t w = detail::weight_of(value);
      if constexpr (Weighed<T>) {
        if (!s.items.empty() && s.weight + w > T::kQueueWeightLimit) return TrySend::kFull;
      }
      s.weight += w;
      s.items.push_back(std::move(value));
    }
    s.readable.notify_all();
    return TrySend::kSent;
  }
};

/// Sending side of an unbounded channel; copies are further senders.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  /// Queues `value` at once. False (and `value` dropped) when the receiver is gone.
  bool send(T value) {
    auto& s = *this->s_;
    {
      std::lock_guard lock(s.mu);
      if (!s.receiver_alive) return false;
      s.weight += detail::weight_of(value);
      s.items.push_back(std::move(value));
    }
    s.readable.notify_all();
    return true;
  }

 private:
  friend struct ChannelAccess;
};

/// Receiving side of either kind of channel. Move-only.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  /// The next item; nullopt once every sender is gone and nothing is left, or when the wait was
  /// cancelled (nothing is taken then: ended() tells the two apart).
  boost::asio::awaitable<std::optional<T>> recv() {
    auto& s = *s_;
    for (;;) {
      const auto seen = s.readable.epoch();
      bool ended = false;
      if (auto item = take(ended)) co_return item;
      if (ended) co_return std::nullopt;
      if (!co_await s.readable.wait(seen)) co_return std::nullopt;
    }
  }

  /// The next item if one is buffered; never waits. See ended() to tell the end from "nothing yet".
  std::optional<T> try_recv() {
    bool ended = false;
    return take(ended);
  }

  /// Blocks the calling thread (never a runtime worker) for the next item up to `deadline`;
  /// nullopt on time-out or at the end (see ended()).
  std::optional<T> recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
    auto& s = *s_;
    for (;;) {
      const auto seen = s.readable.epoch();
      bool ended = false;
      if (auto item = take(ended)) return item;
      if (ended) return std::nullopt;
      if (!s.readable.wait_blocking_until(seen, deadline)) return std::nullopt;
    }
  }

  /// Senders waiting for room right now (for tests).
  std::size_t senders_waiting() const { return s_->writable.waiting(); }

  /// True when every sender is gone and nothing is buffered.
  bool ended() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }

  /// Refuses every later send and drops what is buffered.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->weight = 0;
    }
    s_->writable.notify_all();
    s_.reset();
  }

 private:
  friend struct ChannelAccess;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  std::optional<T> take(bool& ended) {
    auto& s = *s_;
    std::optional<T> item;
    {
      std::lock_guard lock(s.mu);
      if (s.items.empty()) {
        ended = s.senders == 0;
        return std::nullopt;
      }
      item.emplace(std::move(s.items.front()));
      s.items.pop_front();
      s.weight -= detail::weight_of(*item);
    }
    // One item out is one free slot: wake one sender for it, not every sender to find one winner.
    // A woken sender either fills the slot or finds it already filled by a sender that came by
    // without waiting, or (weighed items) finds the room too small and waits for the next item
    // out; the last item out always lets the woken sender in, so no sender waits on an empty
    // queue.
    s.writable.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

struct ChannelAccess {
  template <class S, class T>
  static std::pair<S, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {S(state), Receiver<T>(state)};
  }
};

/// A channel that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return ChannelAccess::make<Sender<T>, T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  return ChannelAccess::make<UnboundedSender<T>, T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace vardune
