#include "base/system/allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <vector>

namespace vardune::system {

void tune_allocator() {
  // Fixed rather than adapting: glibc raises its trim threshold after large frees and then keeps
  // whatever a burst of traffic freed.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void detail::trim_heap() { malloc_trim(0); }

void* map_block(std::size_t size) {
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_block(void* block, std::size_t size) { ::munmap(block, size); }

// Sockets held on one event loop, and records made ahead for them; lives as long as the loop.
struct SocketSlot::Count : boost::asio::execution_context::service {
  using key_type = Count;
  static inline boost::asio::execution_context::id id;
  explicit Count(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override {}

  std::mutex mu;
  std::size_t held = 0;
  std::size_t made = 0;
};

namespace {

constexpr std::size_t kSocketRecordBatch = 64;

// Registers one file that cannot be watched `n` times at once and lets go of it again: the loop
// makes a record for each registration and keeps them all for the sockets to come.
void make_socket_records(const boost::asio::any_io_executor& executor, std::size_t n) {
  const int fd = ::memfd_create("vardune-socket-records", MFD_CLOEXEC);
  if (fd < 0) return;
  std::vector<boost::asio::posix::stream_descriptor> holders;
  holders.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    boost::system::error_code ec;
    holders.emplace_back(executor);
    holders.back().assign(fd, ec);
    if (ec) {
      holders.pop_back();
      break;
    }
  }
  for (auto& holder : holders) (void)holder.release();
  ::close(fd);
}

}  // namespace

SocketSlot::SocketSlot(const boost::asio::any_io_executor& executor)
    : count_(&boost::asio::use_service<Count>(boost::asio::query(executor, boost::asio::execution::context))) {
  bool make = false;
  {
    std::lock_guard lock(count_->mu);
    ++count_->held;
    if (count_->held > count_->made) {
      count_->made += kSocketRecordBatch;
      make = true;
    }
  }
  if (make) make_socket_records(executor, kSocketRecordBatch);
}

SocketSlot::~SocketSlot() {
  if (count_ == nullptr) return;
  {
    std::lock_guard lock(count_->mu);
    --count_->held;
  }
  note_stream_ended();
}

}  // namespace vardune::system
