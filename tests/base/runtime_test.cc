#include "base/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/system/allocator.h"
#include "base/task.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Where a task resumes after each kind of wait, woken from its own thread or from another.
TEST(RuntimeTest, ATaskStaysOnItsWorkersThreadWhateverWakesIt) {
  Runtime rt(4);
  auto [tx, rx] = channel<int>(1);
  auto threads = std::make_shared<std::set<std::thread::id>>();
  Task task = spawn(rt.executor(), [](Receiver<int> rx, std::shared_ptr<std::set<std::thread::id>> seen) -> asio::awaitable<void> {
    seen->insert(std::this_thread::get_id());
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);  // a timer
    seen->insert(std::this_thread::get_id());
    (void)co_await rx.recv();  // a channel fed from the test's thread
    seen->insert(std::this_thread::get_id());
    co_await run_blocking([] {});  // the blocking pool
    seen->insert(std::this_thread::get_id());
  }(std::move(rx), threads));
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(tx.try_send(1), TrySend::kSent);
  rt.block_on(task.join());
  EXPECT_EQ(threads->size(), 1u) << "resumed on another thread";
}

TEST(RuntimeTest, NewWorkIsSpreadOverEveryWorker) {
  Runtime rt(4);
  auto nearby = rt.executor();
  auto seen = rt.block_on([](asio::any_io_executor nearby) -> asio::awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> seen;
    for (int i = 0; i < 4; ++i) {
      seen.insert(co_await asio::co_spawn(
          next_worker(nearby), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
          asio::use_awaitable));
    }
    co_return seen;
  }(nearby));
  EXPECT_EQ(seen.size(), 4u) << "four in a row land on four threads";
  EXPECT_TRUE(is_worker(nearby));
  asio::io_context other;
  EXPECT_FALSE(is_worker(other.get_executor())) << "not a worker: a task there needs a strand";
  EXPECT_TRUE(next_worker(other.get_executor()) == asio::any_io_executor(other.get_executor()));
}

// A task that waits on a channel it owns keeps its own waiter alive: when the runtime goes, the
// waiter must be destroyed with the rest of the runtime's pending work, not leaked.
TEST(RuntimeTest, TasksStillWaitingAreDestroyedWithTheRuntime) {
  auto token = std::make_shared<int>(0);  // each waiting task holds a copy
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<Sender<int>> keep;  // outlive the runtime, so no channel ever ends
  {
    Runtime rt(2);
    for (int i = 0; i < 4; ++i) {
      auto [tx, rx] = channel<int>(1);
      keep.push_back(tx);
      spawn(rt.executor(), [](Receiver<int> rx, [[maybe_unused]] std::shared_ptr<int> token,
                              std::shared_ptr<std::atomic<int>> started) -> asio::awaitable<void> {
        ++*started;
        (void)co_await rx.recv();
      }(std::move(rx), token, started));
    }
    while (started->load() < 4) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(token.use_count(), 5);
  }
  EXPECT_EQ(token.use_count(), 1) << "a waiting task outlived its runtime";
}

// However a task waits when its runtime goes, the runtime's destructor returns, the task's frame
// is destroyed (what it holds is released, nothing leaks) and it is never resumed. Waits held
// outside the contexts' own queues used to hang the Windows io_context's shutdown for ever, and a
// task waiting on the blocking pool was kept, never destroyed.
TEST(RuntimeTest, EveryWayOfWaitingEndsWithTheRuntime) {
  using Wait = asio::awaitable<void> (*)(std::shared_ptr<std::atomic<int>> blocking_entered);
  struct Case {
    const char* name;
    Wait wait;
  };
  struct Senders {
    std::mutex mutex;
    std::vector<Sender<int>> kept;  // so that no channel ever ends
  };
  static auto* senders = new Senders();
  const Case cases[] = {
      {"a channel it owns (its own waiter keeps it alive)",
       [](std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> {
         auto [tx, rx] = channel<int>(1);
         (void)co_await rx.recv();
       }},
      {"a channel fed from elsewhere",
       [](std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> {
         auto [tx, rx] = channel<int>(1);
         {
           std::lock_guard lock(senders->mutex);
           senders->kept.push_back(std::move(tx));
         }
         (void)co_await rx.recv();
       }},
      {"a timer", [](std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> {
         asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
         co_await timer.async_wait(asio::use_awaitable);
       }},
      {"a blocking call that returns during the teardown",
       [](std::shared_ptr<std::atomic<int>> entered) -> asio::awaitable<void> {
         // It returns once its worker has been told to stop, so within the teardown however late
         // the test gets there (a fixed 100 ms let it come back first on a busy machine); the
         // limit only ends the wait of a runtime that never stops.
         const asio::any_io_executor here = co_await asio::this_coro::executor;
         // A runtime's workers are io_contexts.
         asio::io_context* worker = &static_cast<asio::io_context&>(asio::query(here, asio::execution::context));
         // Named first: a capturing closure in the co_await's expression is destroyed twice
         // (docs/coroutines.md).
         auto work = [entered, worker] {
           ++*entered;
           const auto limit = std::chrono::steady_clock::now() + 60s;
           while (!worker->stopped() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
         };
         co_await run_blocking(std::move(work));
       }},
      {"a task on another worker that waits on a channel",
       [](std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> {
         auto here = co_await asio::this_coro::executor;
         co_await asio::co_spawn(next_worker(here), []() -> asio::awaitable<void> {
           auto [tx, rx] = channel<int>(1);
           (void)co_await rx.recv();
         }, asio::use_awaitable);
       }},
      {"a task on another worker that waits on a timer",
       [](std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> {
         auto here = co_await asio::this_coro::executor;
         co_await asio::co_spawn(next_worker(here), []() -> asio::awaitable<void> {
           asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
           co_await timer.async_wait(asio::use_awaitable);
         }, asio::use_awaitable);
       }},
      {"the end of a task on another worker that waits on the first",
       [](std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> {
         auto here = co_await asio::this_coro::executor;
         auto [tx, rx] = channel<int>(1);
         Task other = spawn(next_worker(here), [](Receiver<int> rx) -> asio::awaitable<void> {
           (void)co_await rx.recv();
         }(std::move(rx)));
         co_await other.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<int>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto blocking_entered = std::make_shared<std::atomic<int>>(0);
    {
      Runtime rt(2);
      for (int i = 0; i < 4; ++i) {
        spawn(rt.executor(), [](Wait wait, std::shared_ptr<int>, std::shared_ptr<std::atomic<int>> started,
                                std::shared_ptr<std::atomic<bool>> resumed,
                                std::shared_ptr<std::atomic<int>> entered) -> asio::awaitable<void> {
          ++*started;
          auto waiting = wait(std::move(entered));
          co_await std::move(waiting);
          *resumed = true;
        }(c.wait, token, started, resumed, blocking_entered));
      }
      while (started->load() < 4) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // into their waits
      EXPECT_EQ(token.use_count(), 5);
    }
    EXPECT_EQ(token.use_count(), 1) << "a waiting task outlived its runtime";
    EXPECT_FALSE(*resumed) << "a task was resumed after its runtime stopped";
  }
}

// An idle worker sleeps without a periodic look at its pool or the heap notes, so what makes
// work for the trim must wake it: blocks joining its empty pool, and (for the first worker)
// something noted as ended. A worker that slept through either kept the memory for good.
TEST(RuntimeTest, ASleepingWorkerWakesToHandBackWhatWasFreed) {
  Runtime rt(1);
  auto on_worker = [&rt](auto f) {
    return rt.block_on([](decltype(f) f) -> asio::awaitable<decltype(f())> { co_return f(); }(f));
  };
  auto waits_until = [](auto done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  ASSERT_TRUE(waits_until([&] { return on_worker([] { return pooled_blocks(); }) == 0; }));
  ASSERT_TRUE(waits_until([&] { return !system::release_noted(); }));
  std::this_thread::sleep_for(50ms);  // the trim goes to sleep: only a wake-up brings it back

  const std::size_t pooled = on_worker([] {
    std::vector<Bytes> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(Bytes::with_room(60000));
    burst.clear();
    return pooled_blocks();
  });
  ASSERT_EQ(pooled, 4u);
  EXPECT_TRUE(waits_until([&] { return on_worker([] { return pooled_blocks(); }) == 0; }))
      << "the blocks of a burst stayed in the pool of a sleeping worker";

  ASSERT_TRUE(waits_until([&] { return !system::release_noted(); }));
  std::this_thread::sleep_for(50ms);
  system::note_released(std::size_t{1} << 20);
  EXPECT_TRUE(waits_until([&] { return !system::release_noted(); }))
      << "memory noted as released was never looked at";
}

}  // namespace
}  // namespace vardune
