#include "base/notify.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vardune {

namespace asio = boost::asio;

struct Notify::State {
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    // Keeps the waiter's io_context running while it is parked.
    asio::any_io_executor work;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::uint64_t> epoch{0};
  // Coroutine waiters plus blocked threads; read without the lock by notify_all.
  std::atomic<std::size_t> waiting{0};
  std::uint64_t next_id = 0;
  // Waiters stay where they were built: Boost 1.81's any_completion_handler breaks when it is
  // move-assigned, which erasing from a vector of values would do to the waiters behind.
  std::vector<std::unique_ptr<Waiter>> waiters;

  static void complete(Waiter w, boost::system::error_code ec) {
    // The tracked executor travels with the handler and is released where the handler ran: the
    // waker (a blocking-pool thread, say) touches nothing of the waiter's io_context after the
    // post, since the waiter may resume and its runtime go away at once.
    auto executor = asio::prefer(w.work, asio::execution::outstanding_work.untracked);
    asio::post(executor, [h = std::move(w.handler), ec, work = std::move(w.work)]() mutable { std::move(h)(ec); });
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if ((*it)->id == id) {
        Waiter w = std::move(**it);
        waiters.erase(it);
        waiting.fetch_sub(1);
        lock.unlock();
        complete(std::move(w), asio::error::operation_aborted);
        return;
      }
    }
  }

  void wake_all(boost::system::error_code ec) {
    std::vector<std::unique_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mu);
      woken.swap(waiters);
      waiting.fetch_sub(woken.size());
    }
    cv.notify_all();
    for (auto& w : woken) complete(std::move(*w), ec);
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() { state_->wake_all(asio::error::operation_aborted); }

std::uint64_t Notify::epoch() const { return state_->epoch.load(); }

void Notify::notify_all() {
  state_->epoch.fetch_add(1);
  // A waiter registers (under the lock) before it re-reads the epoch, so either it sees the new
  // epoch or we see it waiting.
  if (state_->waiting.load() != 0) state_->wake_all({});
}

void Notify::park(const std::shared_ptr<State>& state, std::uint64_t seen, Handler handler,
                  asio::any_io_executor executor, asio::cancellation_slot slot) {
  auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  std::unique_lock lock(state->mu);
  state->waiting.fetch_add(1);
  if (state->epoch.load() != seen) {
    state->waiting.fetch_sub(1);
    lock.unlock();
    State::complete({0, std::move(handler), std::move(work)}, {});
    return;
  }
  const std::uint64_t id = state->next_id++;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
      if (auto s = weak.lock()) s->cancel(id);
    });
  }
  state->waiters.push_back(std::make_unique<State::Waiter>(State::Waiter{id, std::move(handler), std::move(work)}));
}

asio::awaitable<void> Notify::wait(std::uint64_t seen) {
  if (epoch() != seen) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto state = state_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        park(state, seen, Handler(std::move(handler)), executor, slot);
      },
      asio::use_awaitable);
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
