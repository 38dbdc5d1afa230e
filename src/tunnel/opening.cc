#include "tunnel/opening.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/notify.h"

namespace vardune::tunnel {

namespace asio = boost::asio;

namespace {

// One coroutine in the queue. The gate admits it by setting `admitted` under the gate's lock and
// waking it: the place is then already its own.
struct Waiter {
  Notify woken;
  bool admitted = false;
};

}  // namespace

struct OpeningGate::State {
  explicit State(std::size_t n) : limit(std::max<std::size_t>(n, 1)) {}

  mutable std::mutex mu;
  const std::size_t limit;
  std::size_t inside = 0;
  std::deque<std::shared_ptr<Waiter>> queue;

  // A place came free: it goes to the first waiter, or back to the gate.
  void pass_on() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) {
        --inside;
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
      next->admitted = true;
    }
    next->woken.notify_all();
  }
};

OpeningGate::OpeningGate(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

OpeningGate& OpeningGate::process() {
  static auto* gate = new OpeningGate(kProcessLimit);  // never destroyed: used up to the last thread
  return *gate;
}

void OpeningGate::Turn::leave() {
  if (auto gate = std::exchange(gate_, nullptr)) gate->pass_on();
}

asio::awaitable<std::optional<OpeningGate::Turn>> OpeningGate::enter() {
  auto waiter = std::make_shared<Waiter>();
  bool free_place = false;
  {
    std::lock_guard lock(state_->mu);
    free_place = state_->inside < state_->limit && state_->queue.empty();
    if (free_place) ++state_->inside;
    else state_->queue.push_back(waiter);
  }
  if (free_place) co_return Turn(state_);
  // Leaves the queue should this coroutine be cancelled or destroyed while it waits; a place
  // given to it meanwhile goes on to the next waiter.
  struct Leave {
    std::shared_ptr<State> gate;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      bool admitted = false;
      {
        std::lock_guard lock(gate->mu);
        admitted = waiter->admitted;
        if (!admitted) std::erase(gate->queue, waiter);
      }
      if (admitted) gate->pass_on();
    }
  } leave{state_, waiter};
  bool admitted = false;
  while (!admitted) {
    const auto seen = waiter->woken.epoch();
    {
      std::lock_guard lock(state_->mu);
      admitted = waiter->admitted;
    }
    if (!admitted && !co_await waiter->woken.wait(seen)) co_return std::nullopt;
  }
  leave.taken = true;
  co_return Turn(state_);
}

std::size_t OpeningGate::inside() const {
  std::lock_guard lock(state_->mu);
  return state_->inside;
}

std::size_t OpeningGate::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace vardune::tunnel
