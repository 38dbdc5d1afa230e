#include "mux/flow_control.h"

#include <algorithm>
#include <utility>

namespace vardune::mux {

FlowStep FlowControl::received(const FrameView& frame) {
  if (overrun_) return FlowStep::kDrop;
  const auto type = static_cast<FrameType>(frame.type);
  const auto n = static_cast<std::int64_t>(frame.payload.size());
  switch (type) {
    case FrameType::kData:
    case FrameType::kDatagram:
      // Only this side adds, and the reader only takes away: what is read here can only shrink
      // before the add.
      if (buffered_.load(std::memory_order_relaxed) + n > kReceiveBound) {
        if (type == FrameType::kDatagram) return FlowStep::kDrop;
        overrun_ = true;
        return FlowStep::kReset;
      }
      buffered_.fetch_add(n);
      return FlowStep::kHandOver;
    case FrameType::kWindow:
      if (auto credit = window_credit(frame.payload)) {
        grant(*credit);
        return FlowStep::kWakeWriters;
      }
      return FlowStep::kDrop;
    default:
      return FlowStep::kDrop;
  }
}

void FlowControl::not_handed_over(std::size_t n) { buffered_.fetch_sub(static_cast<std::int64_t>(n)); }

void FlowControl::data_handed_out(std::size_t n) {
  owed_ += static_cast<std::uint32_t>(n);
  buffered_.fetch_sub(static_cast<std::int64_t>(n));
}

void FlowControl::datagram_handed_out(std::size_t n) { buffered_.fetch_sub(static_cast<std::int64_t>(n)); }

std::uint32_t FlowControl::credit_due() {
  if (owed_ < kCreditStep) return 0;
  return std::exchange(owed_, 0);
}

bool FlowControl::take_window(std::int64_t need) {
  std::int64_t have = window_.load(std::memory_order_relaxed);
  do {
    if (have < need) return false;
  } while (!window_.compare_exchange_weak(have, have - need));
  return true;
}

void FlowControl::grant(std::uint32_t credit) {
  std::int64_t have = window_.load(std::memory_order_relaxed);
  // A sum of grants without a bound would overflow once a peer grants long enough.
  while (!window_.compare_exchange_weak(have, std::min(have + credit, kMaxWindow))) {
  }
}

}  // namespace vardune::mux
