#include "base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/notify.h"
#include "base/system/allocator.h"
#include "base/task.h"
#include "base/teardown.h"

namespace vardune {

namespace asio = boost::asio;

// The workers of one runtime, as every one of them knows them (through WorkerMark).
struct Runtime::Workers {
  std::vector<asio::any_io_executor> executors;
  std::atomic<unsigned> next{0};

  asio::any_io_executor take() {
    return executors[next.fetch_add(1, std::memory_order_relaxed) % executors.size()];
  }
};

namespace {

// Marks an io_context as a runtime worker and leads to its siblings.
class WorkerMark : public asio::execution_context::service {
 public:
  using key_type = WorkerMark;
  static inline asio::execution_context::id id;
  explicit WorkerMark(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::shared_ptr<Runtime::Workers> workers;

 private:
  void shutdown() override {}
};

// An io_context whose services can be shut down apart from its destruction: every worker of a
// runtime drops its pending work before any of them is destroyed, since a dropped task may
// still hold objects of another worker.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

// While there is something to hand back, each worker hands back the buffer blocks its pool has
// not needed lately, and the first also the heap that the work which ended left behind. Blocks
// handed back mean a burst of traffic is over: the heap it used (small buffers, queued messages)
// is free by now too. Every wake-up of an idle worker costs more CPU than anything an idle tunnel
// does, so a worker with nothing to hand back sleeps until a block joins its pool or, for the
// first, something ends.
constexpr auto kTrimTick = std::chrono::seconds(1);

asio::awaitable<void> trim_memory_while_needed(bool heap_too, std::shared_ptr<Notify> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto seen = wake->epoch();
    wake_when_pooled(wake.get());
    if (pooled_blocks() > 0 || (heap_too && system::release_noted())) {
      wake_when_pooled(nullptr);
      timer.expires_after(kTrimTick);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::size_t pooled = pooled_blocks();
      trim_pooled_blocks();
      const std::size_t left = pooled_blocks();
      if (left < pooled) system::note_released((pooled - left) * Bytes::kBlockCapacity);
      if (heap_too) system::release_free_memory();
    } else if (!co_await wake->wait(seen)) {
      co_return;
    }
  }
}

WorkerMark* mark_of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<WorkerMark>(context)) return nullptr;
  return &asio::use_service<WorkerMark>(context);
}

}  // namespace

struct Runtime::Worker {
  WorkerContext context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  // Wakes the worker's sleeping trim (trim_memory_while_needed).
  std::shared_ptr<Notify> trim_wake = std::make_shared<Notify>();
};

Runtime::Runtime(int threads) : shared_(std::make_shared<Workers>()) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    asio::make_service<WorkerMark>(worker->context).workers = shared_;
    worker->guard.emplace(worker->context.get_executor());
    shared_->executors.push_back(worker->context.get_executor());
    workers_.push_back(std::move(worker));
  }
  system::add_release_waker(workers_.front()->trim_wake.get());
  for (auto& worker : workers_) {
    asio::co_spawn(worker->context, trim_memory_while_needed(worker == workers_.front(), worker->trim_wake),
                   asio::detached);
    worker->thread = std::thread([w = worker.get()] {
      w->context.run();
      wake_when_pooled(nullptr);  // blocks freed by the thread's last work wake nobody
    });
  }
}

Runtime::~Runtime() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->context.stop();
  }
  for (auto& w : workers_) w->thread.join();
  system::forget_release_waker(workers_.front()->trim_wake.get());
  shared_->executors.clear();
  // What waits outside the contexts' own queues goes first, on every worker, before any context
  // drops its pending operations: a coroutine may wait on another worker for work that is itself
  // parked there, and the Windows io_context waits at shutdown until its outstanding work is zero.
  std::vector<asio::execution_context*> contexts;
  for (auto& w : workers_) contexts.push_back(&w->context);
  if (!detail::settle_blocking_jobs(contexts, detail::kBlockingGrace)) {
    // A blocking call still running may use what the waiting coroutines own: nothing of this
    // runtime is destroyed. Only a call that ignores the grace (a prompt, say) gets here.
    static auto* kept = new std::vector<std::unique_ptr<Worker>>();
    static auto* mutex = new std::mutex();
    std::lock_guard lock(*mutex);
    for (auto& w : workers_) kept->push_back(std::move(w));
    workers_.clear();
    return;
  }
  for (auto* context : contexts) detail::drop_parked_waiters(*context);
#ifdef _WIN32
  // Each context's shutdown waits for the work its coroutines hold, and a coroutine's work may be
  // held by a handler of another worker (a task awaiting a task there): they are shut down side
  // by side, so each releases what the others wait for.
  std::vector<std::thread> closing;
  for (auto& w : workers_) closing.emplace_back([w = w.get()] { w->context.shutdown(); });
  for (auto& t : closing) t.join();
#else
  for (auto& w : workers_) w->context.shutdown();
#endif
  workers_.clear();
}

asio::any_io_executor Runtime::executor() { return shared_->take(); }

void Runtime::start(asio::awaitable<void> work) { asio::co_spawn(executor(), std::move(work), asio::detached); }

asio::awaitable<void> Runtime::fulfil_void(asio::awaitable<void> work, std::promise<void>* done) {
  try {
    co_await std::move(work);
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

void Runtime::block_on(asio::awaitable<void> work) {
  std::promise<void> done;
  auto future = done.get_future();
  start(fulfil_void(std::move(work), &done));
  future.get();
}

asio::any_io_executor next_worker(const asio::any_io_executor& nearby) {
  WorkerMark* mark = mark_of(nearby);
  if (!mark || !mark->workers || mark->workers->executors.empty()) return nearby;
  return mark->workers->take();
}

bool is_worker(const asio::any_io_executor& executor) { return mark_of(executor) != nullptr; }

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (is_worker(executor)) return executor;
  return asio::make_strand(executor);
}

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  if (auto s = executor.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto s = executor.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return executor;
}

}  // namespace vardune
