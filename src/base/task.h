// Tasks: coroutines spawned on the runtime, each on a strand of its own so that its own
// branches (`a || b`) never run at the same time. A `Task` handle can abort the task (the
// operation it waits on is cancelled, and so is every later one) and wait for its end; dropping
// the handle lets the task run on, detached.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace vardune {

class Task {
 public:
  Task() = default;

  /// Cancels the task: the wait it is in ends with operation_aborted, and so does every later
  /// one. Safe from any thread, and more than once.
  void abort() const;
  /// True once the task's coroutine has returned (or thrown).
  bool finished() const;
  /// Waits until the task has ended, aborted or not.
  boost::asio::awaitable<void> join() const;
  /// The exception that ended the task, if any (an abort counts as none).
  std::exception_ptr failure() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// Starts `work` on a new strand of `executor`.
Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);

/// Aborts the task when destroyed: for work that must not outlive its owner.
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(Task task) : task_(std::move(task)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~ScopedTask() { task_.abort(); }
  const Task& get() const { return task_; }
  /// Gives the task up: it runs on, and aborting it becomes the caller's business.
  Task release() { return std::exchange(task_, Task()); }

 private:
  Task task_;
};

/// The process-wide pool for blocking work (file system, prompts, HTTP requests).
boost::asio::thread_pool& blocking_pool();

namespace detail {
// The work is a parameter of a coroutine of its own, never an init-capture of a coroutine
// lambda: g++ 12 destroys state moved from a coroutine's parameter into such a capture twice.
template <class F>
boost::asio::awaitable<void> call_blocking_void(F fn) {
  fn();
  co_return;
}
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> call_blocking(F fn) {
  co_return fn();
}
}  // namespace detail

/// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
/// Not cancellable: an abort takes effect once `fn` has returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(blocking_pool().get_executor(), detail::call_blocking_void(std::move(fn)),
                                   boost::asio::use_awaitable);
  } else {
    // co_spawn hands back a default-constructed value on failure, so carry it in an optional.
    auto result = co_await boost::asio::co_spawn(blocking_pool().get_executor(), detail::call_blocking(std::move(fn)),
                                                 boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace vardune
