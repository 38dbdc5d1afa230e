// Tasks: coroutines spawned on the runtime. On a runtime worker a task runs on the worker's one
// thread; on any other executor it gets a strand of its own. Either way its own branches
// (`a || b`) never run at the same time. A `Task` handle can abort the task (the
// operation it waits on is cancelled, and so is every later one) and wait for its end; dropping
// the handle lets the task run on, detached.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace vardune {

class Task {
 public:
  Task() = default;

  /// Cancels the task: the wait it is in ends (the waits of base/ say so in their result, the
  /// library's own operations with operation_aborted), and a later co_await of the task throws
  /// operation_aborted. Safe from any thread, and more than once.
  void abort() const;
  /// True once the task's coroutine has returned (or thrown).
  bool finished() const;
  /// Waits until the task has ended, aborted or not; returns early only when this wait itself
  /// is cancelled.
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

/// Whether the task whose coroutine read `state` (`co_await asio::this_coro::cancellation_state`)
/// has been cancelled, e.g. by losing a race. Its next co_await would then throw: a loop in a
/// branch of a race looks before it waits again, since a wait that ended normally may have been
/// followed by the cancellation before the loop ran on.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

/// Starts `work` on `executor` (on a new strand of it unless it is a runtime worker).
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

/// One run_blocking call: the work, then its outcome, and the caller's continuation.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  /// On the pool: runs the work and keeps its outcome (the work itself is destroyed here).
  virtual void run() = 0;
  /// On the caller's executor: resumes the caller with the outcome.
  virtual void complete() = 0;
  /// Where complete() must run; copies of it may only live while that context does.
  virtual boost::asio::any_io_executor executor() const = 0;
  /// From any thread while run() may be running: asks the work to return soon, if it can.
  virtual void give_up() {}
};

/// Runs `job` on the blocking pool and hands it back to its executor. When the context of that
/// executor is torn down meanwhile, the context waits a little for the job (see
/// settle_blocking_jobs) and destroys its continuation unresumed; a job that comes back later
/// still is kept, never destroyed, since its continuation belongs to a context that is gone.
void start_blocking(std::unique_ptr<BlockingJob> job);
/// Jobs started and not yet handed back (or kept): lets a test wait until the pool is done.
std::size_t blocking_jobs_on_pool();

template <class F, class Handler>
class BlockingJobOf final : public BlockingJob {
 public:
  using R = std::invoke_result_t<F>;
  BlockingJobOf(F fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        executor_(boost::asio::get_associated_executor(handler_)),
        // Counted as outstanding work until the continuation has run (or been dropped with the
        // context's other handlers).
        work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)) {}

  void run() override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn_)();
      } else {
        value_.emplace((*fn_)());
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    fn_.reset();
  }

  void complete() override {
    if (fn_) {
      // Dropped by the pool unrun (the process is ending).
      fn_.reset();
      failure_ = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    }
    if constexpr (std::is_void_v<R>) {
      std::move(handler_)(failure_);
    } else {
      std::move(handler_)(failure_, std::move(value_));
    }
  }

  boost::asio::any_io_executor executor() const override { return executor_; }

  void give_up() override {
    if (give_up_) give_up_();
  }
  void set_give_up(std::function<void()> give_up) { give_up_ = std::move(give_up); }

 private:
  std::optional<F> fn_;
  Handler handler_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor work_;
  std::exception_ptr failure_;
  std::function<void()> give_up_;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value_{};
};

template <class F>
using BlockingSignature = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, void(std::exception_ptr),
                                             void(std::exception_ptr, std::optional<std::invoke_result_t<F>>)>;

}  // namespace detail

/// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result
/// (an exception `fn` throws is rethrown to the caller). Not cancellable: an abort takes effect
/// once `fn` has returned. Should the caller's runtime be torn down first, it waits a little for
/// `fn` and then destroys the caller unresumed; the result is never delivered.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto initiate = [](auto handler, F work) {
    using Handler = decltype(handler);
    detail::start_blocking(std::make_unique<detail::BlockingJobOf<F, Handler>>(std::move(work), std::move(handler)));
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, detail::BlockingSignature<F>>(
        initiate, boost::asio::use_awaitable, std::move(fn));
  } else {
    // The value travels in an optional: the completion must be constructible without one.
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, detail::BlockingSignature<F>>(
        initiate, boost::asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

/// run_blocking for a job that can stop early (a transfer, say): when the waiting coroutine is
/// cancelled (an abort, a lost `||`), `give_up` is called, from the cancelling thread, so that
/// `fn` can return soon. The caller still resumes only once `fn` has returned, and the result
/// comes back through the same gate, so a runtime that has gone meanwhile is never touched.
template <class F, class GiveUp>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_abandonable(F fn, GiveUp give_up) {
  static_assert(!std::is_void_v<std::invoke_result_t<F>>, "an abandonable job returns its outcome");
  auto initiate = [give_up = std::move(give_up)](auto handler, F work) mutable {
    // Called on cancellation and again should the caller's runtime be torn down meanwhile.
    auto shared = std::make_shared<GiveUp>(std::move(give_up));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([shared](boost::asio::cancellation_type) { (*shared)(); });
    using Handler = decltype(handler);
    auto job = std::make_unique<detail::BlockingJobOf<F, Handler>>(std::move(work), std::move(handler));
    job->set_give_up([shared] { (*shared)(); });
    detail::start_blocking(std::move(job));
  };
  auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, detail::BlockingSignature<F>>(
      initiate, boost::asio::use_awaitable, std::move(fn));
  co_return std::move(*result);
}

}  // namespace vardune
