#include <atomic>
#include <mutex>

#include "base/system/allocator.h"

namespace vardune::system {

namespace {

// Rough heap of one stream besides its pooled buffers (its table entry, queues, the local
// socket's state), and of one relay connection (its queues, websocket state and tasks).
constexpr std::size_t kStreamHeap = std::size_t{16} << 10;
constexpr std::size_t kConnectionHeap = std::size_t{64} << 10;

std::atomic<std::size_t> released_since_tick{0};

}  // namespace

void note_released(std::size_t bytes) { released_since_tick.fetch_add(bytes, std::memory_order_relaxed); }
bool release_noted() { return released_since_tick.load(std::memory_order_relaxed) != 0; }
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
}

}  // namespace vardune::system
