#include "base/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/notify.h"
#include "base/runtime.h"
#include "base/teardown.h"

namespace vardune {

namespace asio = boost::asio;

struct Task::State {
  explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
  // A runtime worker, or a strand where the executor has several threads.
  asio::any_io_executor executor;
  // Emitted only on the executor, where the task's own operations install their handlers.
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::exception_ptr failure;  // written before `done`
  Notify ended;
};

Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  auto state = std::make_shared<Task::State>(serial_executor(executor));
  asio::co_spawn(state->executor, std::move(work),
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
  asio::post(state_->executor, [state = state_] {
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
    if (!co_await state->ended.wait(seen)) co_return;
  }
}

std::exception_ptr Task::failure() const { return state_ && state_->done.load() ? state_->failure : nullptr; }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {
namespace {

std::atomic<std::size_t> jobs_on_pool{0};

// Whether a context still takes continuations from the pool, and which of its jobs are out. A
// pool thread hands a job back under the lock and lets go of every copy of the context's
// executor before unlocking, so the context's teardown (which changes the mode under the same
// lock) can never overlap with it.
struct Gate {
  enum class Mode {
    kOpen,      // continuations are posted to the context
    kSettling,  // the context is being torn down: returning jobs wait in `returned`
    kClosed,    // the context is gone: returning jobs are kept
  };
  std::mutex mutex;
  std::condition_variable came_back;
  Mode mode = Mode::kOpen;
  std::vector<BlockingJob*> out;
  std::vector<std::unique_ptr<BlockingJob>> returned;
};

// Jobs whose context died while they were on the pool. Destroying one would run destructors of
// the dead context's objects (the caller's coroutine frame, its executor and outstanding work),
// so they are kept, reachable, until the process ends.
void keep_forever(std::unique_ptr<BlockingJob> job) {
  // Never destroyed: the pool may still drop jobs here while static objects go at exit.
  static auto* mutex = new std::mutex();
  static auto* kept = new std::vector<std::unique_ptr<BlockingJob>>();
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(job));
}

// Gives `job` back to its executor, to the context's teardown, or keeps it when the context has
// gone.
void hand_back(const std::shared_ptr<Gate>& gate, std::unique_ptr<BlockingJob> job) {
  std::lock_guard lock(gate->mutex);
  std::erase(gate->out, job.get());
  switch (gate->mode) {
    case Gate::Mode::kOpen: {
      // Any copy of the executor must be gone before the lock is released.
      auto executor = job->executor();
      asio::post(executor, [job = std::move(job)]() mutable { job->complete(); });
      break;
    }
    case Gate::Mode::kSettling:
      gate->returned.push_back(std::move(job));
      gate->came_back.notify_all();
      break;
    case Gate::Mode::kClosed:
      keep_forever(std::move(job));
      break;
  }
}

class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline asio::execution_context::id id;

  explicit GateService(asio::execution_context& context)
      : asio::execution_context::service(context), gate_(std::make_shared<Gate>()) {}

  std::shared_ptr<Gate> gate() const { return gate_; }

 private:
  // A context destroyed by its owner without the runtime's teardown (a test's own io_context).
  void shutdown() override {
    asio::execution_context* self = &context();
    settle_blocking_jobs({self}, kBlockingGrace);
  }

  std::shared_ptr<Gate> gate_;
};

// The pool's side of a job. A job the pool drops unrun (it is shutting down at exit) goes back
// the same way, so it too is destroyed on its own executor or kept.
class PoolWork {
 public:
  PoolWork(std::shared_ptr<Gate> gate, std::unique_ptr<BlockingJob> job)
      : gate_(std::move(gate)), job_(std::move(job)) {}
  PoolWork(PoolWork&&) noexcept = default;
  PoolWork& operator=(PoolWork&&) = delete;
  ~PoolWork() {
    if (!job_) return;
    hand_back(gate_, std::move(job_));
    jobs_on_pool.fetch_sub(1);
  }

  void operator()() {
    job_->run();
    hand_back(gate_, std::move(job_));
    jobs_on_pool.fetch_sub(1);
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<BlockingJob> job_;
};

}  // namespace

std::size_t blocking_jobs_on_pool() { return jobs_on_pool.load(); }

void start_blocking(std::unique_ptr<BlockingJob> job) {
  auto& context = asio::query(job->executor(), asio::execution::context);
  auto gate = asio::use_service<GateService>(context).gate();
  {
    std::lock_guard lock(gate->mutex);
    gate->out.push_back(job.get());
  }
  jobs_on_pool.fetch_add(1);
  asio::post(blocking_pool(), PoolWork(std::move(gate), std::move(job)));
}

bool settle_blocking_jobs(const std::vector<asio::execution_context*>& contexts,
                          std::chrono::steady_clock::duration grace) {
  std::vector<std::shared_ptr<Gate>> gates;
  for (auto* context : contexts) {
    if (!asio::has_service<GateService>(*context)) continue;
    auto gate = asio::use_service<GateService>(*context).gate();
    std::lock_guard lock(gate->mutex);
    if (gate->mode != Gate::Mode::kOpen) continue;
    gate->mode = Gate::Mode::kSettling;
    for (BlockingJob* job : gate->out) job->give_up();
    gates.push_back(std::move(gate));
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool settled = true;
  std::vector<std::unique_ptr<BlockingJob>> returned;
  for (auto& gate : gates) {
    std::unique_lock lock(gate->mutex);
    if (!gate->came_back.wait_until(lock, deadline, [&] { return gate->out.empty(); })) settled = false;
    gate->mode = Gate::Mode::kClosed;
    for (auto& job : gate->returned) returned.push_back(std::move(job));
    gate->returned.clear();
  }
  // Their contexts still exist and run nothing: the coroutines go as if their contexts had
  // dropped them with the rest of their pending work. A job still out may use what they own.
  if (settled) returned.clear();
  else for (auto& job : returned) keep_forever(std::move(job));
  return settled;
}

}  // namespace detail

}  // namespace vardune
