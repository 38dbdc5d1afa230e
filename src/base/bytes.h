// Bytes: a move-only byte buffer with room in front of its bytes, so that headers can be put
// before a payload where it lies instead of copying the payload behind them. Buffers for bulk
// data (up to kBlockCapacity bytes) come from a per-thread pool of blocks; blocks the pool has
// not needed for a while go back to the system, so memory taken by a burst of traffic does not
// stay taken.
//
//   Bytes b = Bytes::with_room(65536);          // kHeadroom bytes in front, none used yet
//   n = read(socket, b.tail(), b.tailroom());
//   b.commit(n);
//   std::memcpy(b.prepend(5), header, 5);       // header and payload now one buffer
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vardune {

class Notify;

class Bytes {
 public:
  /// Room in front that every buffer made here has by default: a relay frame header (5 bytes)
  /// and the largest websocket header of a client frame (14 bytes), rounded up.
  static constexpr std::size_t kHeadroom = 32;
  /// Headroom plus capacity up to this many bytes come from the pool.
  static constexpr std::size_t kBlockCapacity = 68 * 1024;

  Bytes() = default;
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  /// An empty buffer with `headroom` bytes in front and room for `capacity` bytes.
  static Bytes with_room(std::size_t capacity, std::size_t headroom = kHeadroom);
  /// A buffer holding a copy of `bytes`, with `headroom` bytes in front.
  static Bytes copy_of(std::string_view bytes, std::size_t headroom = kHeadroom);

  char* data() { return block_ + begin_; }
  const char* data() const { return block_ + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: a view is what callers want

  std::size_t headroom() const { return begin_; }
  std::size_t tailroom() const { return capacity_ - end_; }
  /// Grows the bytes `n` into the headroom (at most headroom()) and returns their new start.
  char* prepend(std::size_t n);
  /// Drops the first `n` bytes (at most size()); they become headroom.
  void drop_front(std::size_t n);
  /// The room after the bytes, and how to count some of it in.
  char* tail() { return block_ + end_; }
  void commit(std::size_t n);
  /// Keeps the first `n` bytes (at most size()).
  void truncate(std::size_t n);

  friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Bytes& b);

 private:
  void release();

  char* block_ = nullptr;
  std::uint32_t capacity_ = 0;  // headroom and room together
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

/// Blocks the calling thread's pool holds for reuse (for tests and benchmarks).
std::size_t pooled_blocks();
/// Hands back to the system the calling thread's pooled blocks that were not needed since the
/// previous call. Each runtime worker calls it every second while its pool holds blocks.
void trim_pooled_blocks();
/// Wakes `waker` the next time the calling thread's pool goes from empty to holding a block
/// (once; nullptr: nobody). A worker with an empty pool sleeps on it instead of looking now and
/// then.
void wake_when_pooled(Notify* waker);

}  // namespace vardune
