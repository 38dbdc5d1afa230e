#include <atomic>
#include <mutex>
#include <vector>

#include "base/system/allocator.h"

#include "base/notify.h"

namespace vardune::system {

namespace {

// Rough heap of one stream besides its pooled buffers (its table entry, queues, the local
// socket's state), and of one relay connection (its queues, websocket state and tasks).
constexpr std::size_t kStreamHeap = std::size_t{16} << 10;
constexpr std::size_t kConnectionHeap = std::size_t{64} << 10;

std::atomic<std::size_t> released_since_tick{0};
// Set while the decision owes a quiet tick (TrimDecision::owes_tick), read without its lock.
std::atomic<bool> tick_owed{false};

std::mutex wakers_mu;
std::vector<Notify*>& wakers() {
  static auto* list = new std::vector<Notify*>();  // never destroyed: notes come up to the last thread
  return *list;
}

}  // namespace

void note_released(std::size_t bytes) {
  // Only the first note after a look wakes the sleepers: the rest find the tick running.
  if (released_since_tick.fetch_add(bytes, std::memory_order_relaxed) != 0 || bytes == 0) return;
  std::lock_guard lock(wakers_mu);
  for (Notify* waker : wakers()) waker->notify_all();
}

bool release_noted() {
  return released_since_tick.load(std::memory_order_relaxed) != 0 || tick_owed.load(std::memory_order_relaxed);
}

void add_release_waker(Notify* waker) {
  std::lock_guard lock(wakers_mu);
  wakers().push_back(waker);
}

void forget_release_waker(Notify* waker) {
  std::lock_guard lock(wakers_mu);
  std::erase(wakers(), waker);
}

void note_stream_ended() { note_released(kStreamHeap); }
void note_connection_ended() { note_released(kConnectionHeap); }

void release_free_memory() {
  // One decision for the process, whichever runtime ticks: a second runtime (tests) skips its
  // tick while another one is deciding.
  static std::mutex mu;
  static TrimDecision decision;
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (decision.tick(released_since_tick.exchange(0, std::memory_order_relaxed))) detail::trim_heap();
  tick_owed.store(decision.owes_tick(), std::memory_order_relaxed);
}

}  // namespace vardune::system
