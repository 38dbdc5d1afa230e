#include "base/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <ostream>
#include <vector>

#include "base/notify.h"
#include "base/system/address_sanitizer.h"
#include "base/system/allocator.h"

namespace vardune {

namespace {

// Buffers at most this large (room and headroom) come from the heap; the heap does small sizes
// well, and such buffers carry control messages, small frames and one TLS record at a time.
constexpr std::size_t kSmall = 16 * 1024 + Bytes::kHeadroom;
// Blocks a thread keeps for reuse at most: room for the frames in flight on a busy worker
// (several streams with a full window each), so that a steady flow never maps and unmaps
// (each unmap interrupts every other thread of the process to flush its address cache).
constexpr std::size_t kPoolKeep = 512;

// With AddressSanitizer each block is mapped with a guard on either side that stays poisoned:
// blocks mapped one after the other lie side by side, and a write past the end of one would
// otherwise land in its neighbour unseen. Without it the blocks are mapped bare.
constexpr std::size_t kGuard = system::kAddressSanitizer ? 4096 : 0;
constexpr std::size_t kMapped = kGuard + Bytes::kBlockCapacity + kGuard;

char* map_pool_block() {
  auto* mapped = static_cast<char*>(system::map_block(kMapped));
  if (!mapped) return nullptr;
  system::poison_memory(mapped, kGuard);
  system::poison_memory(mapped + kGuard + Bytes::kBlockCapacity, kGuard);
  return mapped + kGuard;
}

void unmap_pool_block(char* b) {
  // The shadow outlives the mapping: poison left behind would fall on whatever is mapped here next.
  system::unpoison_memory(b - kGuard, kMapped);
  system::unmap_block(b - kGuard, kMapped);
}

// The calling thread's free blocks. A block freed on another thread than the one that took it
// simply joins that thread's pool. Blocks that sat unused from one trim to the next go back to
// the system. A block in the pool is poisoned for AddressSanitizer, so that a buffer used after
// its release is reported like freed heap memory instead of quietly reading or writing the next
// owner's bytes.
struct Pool {
  std::vector<char*> free;
  std::size_t low_water = 0;  // fewest free blocks since the last trim
  Notify* waker = nullptr;    // woken when an empty pool gets a block

  ~Pool() {
    for (char* b : free) unmap_pool_block(b);
  }
  char* take() {
    if (!free.empty()) {
      char* b = free.back();
      free.pop_back();
      low_water = std::min(low_water, free.size());
      system::unpoison_memory(b, Bytes::kBlockCapacity);
      return b;
    }
    low_water = 0;
    return map_pool_block();
  }
  void give(char* b) {
    if (free.size() < kPoolKeep) {
      free.push_back(b);
      system::poison_memory(b, Bytes::kBlockCapacity);
    } else {
      unmap_pool_block(b);
    }
    if (waker && free.size() == 1) std::exchange(waker, nullptr)->notify_all();
  }
  void trim() {
    const std::size_t unused = std::min(low_water, free.size());
    for (std::size_t i = 0; i < unused; ++i) {
      unmap_pool_block(free.back());
      free.pop_back();
    }
    low_water = free.size();
  }
};

Pool& pool() {
#ifdef _WIN32
  // mingw-w64 frees a thread's thread_local storage before that thread's thread_local
  // destructors have run, so a pool destroyed at thread exit reads freed memory. A thread's pool
  // is made once and kept: threads that end early are few (a runtime's workers, at its end).
  thread_local Pool* p = new Pool();
  return *p;
#else
  thread_local Pool p;
  return p;
#endif
}

char* allocate(std::size_t capacity) {
  char* b = nullptr;
  if (capacity <= kSmall || capacity > Bytes::kBlockCapacity) b = static_cast<char*>(std::malloc(capacity));
  else b = pool().take();
  if (!b) throw std::bad_alloc();
  return b;
}

void deallocate(char* b, std::size_t capacity) {
  if (capacity <= kSmall || capacity > Bytes::kBlockCapacity) std::free(b);
  else pool().give(b);
}

// Sizes handed to allocate(): the pool's blocks are all of one size.
std::size_t rounded(std::size_t capacity) {
  if (capacity <= kSmall || capacity > Bytes::kBlockCapacity) return capacity == 0 ? 1 : capacity;
  return Bytes::kBlockCapacity;
}

}  // namespace

Bytes::Bytes(Bytes&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

Bytes::~Bytes() { release(); }

void Bytes::release() {
  if (block_) deallocate(block_, capacity_);
  block_ = nullptr;
  capacity_ = begin_ = end_ = 0;
}

Bytes Bytes::with_room(std::size_t capacity, std::size_t headroom) {
  Bytes b;
  const std::size_t total = rounded(headroom + capacity);
  b.block_ = allocate(total);
  b.capacity_ = static_cast<std::uint32_t>(total);
  b.begin_ = b.end_ = static_cast<std::uint32_t>(headroom);
  return b;
}

Bytes Bytes::copy_of(std::string_view bytes, std::size_t headroom) {
  Bytes b = with_room(bytes.size(), headroom);
  if (!bytes.empty()) std::memcpy(b.tail(), bytes.data(), bytes.size());
  b.commit(bytes.size());
  return b;
}

char* Bytes::prepend(std::size_t n) {
  begin_ -= static_cast<std::uint32_t>(n);
  return data();
}

void Bytes::drop_front(std::size_t n) { begin_ += static_cast<std::uint32_t>(n); }

void Bytes::commit(std::size_t n) { end_ += static_cast<std::uint32_t>(n); }

void Bytes::truncate(std::size_t n) { end_ = begin_ + static_cast<std::uint32_t>(n); }

std::ostream& operator<<(std::ostream& out, const Bytes& b) { return out << b.view(); }

std::size_t pooled_blocks() { return pool().free.size(); }

void trim_pooled_blocks() { pool().trim(); }

void wake_when_pooled(Notify* waker) { pool().waker = waker; }

}  // namespace vardune
