#include "base/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/teardown.h"

namespace vardune {

namespace asio = boost::asio;

class ParkingLot;

// A coroutine waiting on a Notify. It is listed twice: in its Notify (to be woken) and in the
// parking lot of its io_context (to be destroyed with the context's other pending work, should
// the context go first: a coroutine that waits on a channel it owns would otherwise keep itself
// alive for ever). Whoever takes it out of the lot decides its fate: a waker resumes it, the
// lot's shutdown destroys it.
struct Parked {
  // Built around its handler: Boost 1.81's any_completion_handler breaks when move-assigned.
  Parked(Notify::Handler h, asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}

  std::uint64_t id = 0;
  Notify::Handler handler;
  // Keeps the waiter's io_context running while it is parked.
  asio::any_io_executor work;
  std::shared_ptr<Notify::State> state;
  ParkingLot* lot = nullptr;
  Parked* prev = nullptr;  // in the Notify, under its mutex
  Parked* next = nullptr;
  Parked* lot_prev = nullptr;  // in the lot, under the lot's mutex
  Parked* lot_next = nullptr;
  bool in_lot = false;
};

struct Notify::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::uint64_t> epoch{0};
  // Coroutine waiters plus blocked threads; read without the lock by notify_all.
  std::atomic<std::size_t> waiting{0};
  std::uint64_t next_id = 1;
  // Oldest first: notify_one hands the change to the coroutine that has waited longest.
  Parked* head = nullptr;
  Parked* tail = nullptr;

  void link(Parked* p) {
    p->next = nullptr;
    p->prev = tail;
    if (tail) tail->next = p;
    else head = p;
    tail = p;
  }
  void unlink(Parked* p) {
    if (p->prev) p->prev->next = p->next;
    else head = p->next;
    if (p->next) p->next->prev = p->prev;
    else tail = p->prev;
    p->prev = p->next = nullptr;
  }
  bool linked(const Parked* p) const {
    for (const Parked* q = head; q; q = q->next)
      if (q == p) return true;
    return false;
  }
};

class ParkingLot : public asio::execution_context::service {
 public:
  using key_type = ParkingLot;
  static inline asio::execution_context::id id;
  explicit ParkingLot(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Under the waiter's Notify mutex (lock order: Notify, then lot).
  void enter(Parked* p) {
    std::lock_guard lock(mu_);
    p->lot_prev = nullptr;
    p->lot_next = head_;
    if (head_) head_->lot_prev = p;
    head_ = p;
    p->in_lot = true;
  }

  // Under the waiter's Notify mutex, which the waiter has just left: resumes it with `ec` on its
  // own executor, unless the lot's shutdown has claimed it. Either way `p` is not touched again
  // by the caller once its Notify mutex is released.
  void resume(Parked* p, boost::system::error_code ec) {
    {
      std::lock_guard lock(mu_);
      if (!p->in_lot) return;  // claimed by shutdown, which destroys it
      leave(p);
      // The tracked executor travels with the handler and is released where the handler ran:
      // the waker touches nothing of the waiter's io_context after the post. A waiter on the
      // waker's own thread is resumed from that thread's private queue: no lock, no wake-up.
      auto executor = asio::prefer(p->work, asio::execution::outstanding_work.untracked);
      asio::post(executor, [h = std::move(p->handler), ec, work = std::move(p->work)]() mutable { std::move(h)(ec); });
    }
    delete p;
  }

  // Destroys every coroutine still parked here without resuming it, as the context does with its
  // own pending operations.
  void drop_all() {
    std::vector<Parked*> claimed;
    {
      std::lock_guard lock(mu_);
      for (Parked* p = head_; p; p = p->lot_next) claimed.push_back(p);
      for (Parked* p : claimed) p->in_lot = false;
      head_ = nullptr;
    }
    for (Parked* p : claimed) {
      {
        std::lock_guard lock(p->state->mu);
        if (p->state->linked(p)) {
          p->state->unlink(p);
          p->state->waiting.fetch_sub(1);
        }
      }
      delete p;
    }
  }

 private:
  void leave(Parked* p) {
    if (p->lot_prev) p->lot_prev->lot_next = p->lot_next;
    else head_ = p->lot_next;
    if (p->lot_next) p->lot_next->lot_prev = p->lot_prev;
    p->in_lot = false;
  }

  void shutdown() override { drop_all(); }

  std::mutex mu_;
  Parked* head_ = nullptr;
};

void detail::drop_parked_waiters(asio::execution_context& context) {
  if (asio::has_service<ParkingLot>(context)) asio::use_service<ParkingLot>(context).drop_all();
}

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() { wake_all(state_, asio::error::operation_aborted); }

std::uint64_t Notify::epoch() const { return state_->epoch.load(); }

std::size_t Notify::waiting() const { return state_->waiting.load(); }

void Notify::notify_all() {
  state_->epoch.fetch_add(1);
  // A waiter registers (under the lock) before it re-reads the epoch, so either it sees the new
  // epoch or we see it waiting.
  if (state_->waiting.load() != 0) wake_all(state_, {});
}

void Notify::notify_one() {
  state_->epoch.fetch_add(1);
  if (state_->waiting.load() == 0) return;
  {
    std::lock_guard lock(state_->mu);
    if (Parked* p = state_->head) {
      state_->unlink(p);
      state_->waiting.fetch_sub(1);
      p->lot->resume(p, {});
      return;
    }
  }
  // Only threads wait. All of them look again: a thread whose wait times out just now must not
  // take the only wake-up with it.
  state_->cv.notify_all();
}

void Notify::wake_all(const std::shared_ptr<State>& state, boost::system::error_code ec) {
  {
    std::lock_guard lock(state->mu);
    while (Parked* p = state->head) {
      state->unlink(p);
      state->waiting.fetch_sub(1);
      p->lot->resume(p, ec);
    }
  }
  state->cv.notify_all();
}

void Notify::park(const std::shared_ptr<State>& state, std::uint64_t seen, Handler handler,
                  asio::any_io_executor executor, asio::cancellation_slot slot) {
  auto& lot = asio::use_service<ParkingLot>(asio::query(executor, asio::execution::context));
  auto* p = new Parked(std::move(handler), asio::prefer(executor, asio::execution::outstanding_work.tracked));
  p->state = state;
  p->lot = &lot;
  std::lock_guard lock(state->mu);
  lot.enter(p);
  state->waiting.fetch_add(1);
  if (state->epoch.load() != seen) {
    state->waiting.fetch_sub(1);
    lot.resume(p, {});
    return;
  }
  p->id = state->next_id++;
  state->link(p);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id = p->id](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      for (Parked* q = s->head; q; q = q->next) {
        if (q->id == id) {
          s->unlink(q);
          s->waiting.fetch_sub(1);
          q->lot->resume(q, asio::error::operation_aborted);
          return;
        }
      }
    });
  }
}

auto Notify::parking(std::shared_ptr<State> state, std::uint64_t seen, asio::any_io_executor executor) {
  return [state = std::move(state), seen, executor = std::move(executor)](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    park(state, seen, Handler(std::move(handler)), executor, slot);
  };
}

asio::awaitable<bool> Notify::wait(std::uint64_t seen) {
  if (epoch() != seen) co_return true;
  static constexpr auto kQuiet = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(kQuiet)&, void(boost::system::error_code)>(
      parking(state_, seen, co_await asio::this_coro::executor), kQuiet);
  co_return !ec;
}

bool Notify::wait_blocking_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  state_->waiting.fetch_add(1);
  const bool changed = state_->cv.wait_until(lock, deadline, [&] { return state_->epoch.load() != seen; });
  state_->waiting.fetch_sub(1);
  return changed;
}

void Notify::wait_blocking(std::uint64_t seen) {
  std::unique_lock lock(state_->mu);
  state_->waiting.fetch_add(1);
  state_->cv.wait(lock, [&] { return state_->epoch.load() != seen; });
  state_->waiting.fetch_sub(1);
}

}  // namespace vardune
