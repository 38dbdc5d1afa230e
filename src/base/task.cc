#include "base/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "base/notify.h"

namespace vardune {

namespace asio = boost::asio;

struct Task::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand, where the task's own operations install their handlers.
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::exception_ptr failure;  // written before `done`
  Notify ended;
};

Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  auto state = std::make_shared<Task::State>(asio::make_strand(executor));
  asio::co_spawn(state->strand, std::move(work),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (se.code() != asio::error::operation_aborted) state->failure = e;
                     } catch (...) {
                       state->failure = e;
                     }
                   }
                   state->done.store(true);
                   state->ended.notify_all();
                 }));
  return Task(std::move(state));
}

void Task::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const { return !state_ || state_->done.load(); }

asio::awaitable<void> Task::join() const {
  if (!state_) co_return;
  auto state = state_;
  for (;;) {
    const auto seen = state->ended.epoch();
    if (state->done.load()) co_return;
    co_await state->ended.wait(seen);
  }
}

std::exception_ptr Task::failure() const { return state_ && state_->done.load() ? state_->failure : nullptr; }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace vardune
