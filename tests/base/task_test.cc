#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool pool_went_idle() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (detail::blocking_jobs_on_pool() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RunBlockingTest, FailuresReachTheCallerWithAndWithoutAValue) {
  Runtime rt(2);
  auto valued = rt.block_on([]() -> asio::awaitable<std::string> {
    try {
      co_return co_await run_blocking([]() -> std::string { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
  }());
  EXPECT_EQ(valued, "disk on fire");
  EXPECT_THROW(rt.block_on(run_blocking([] { throw std::logic_error("no"); })), std::logic_error);
  std::atomic<bool> ran{false};
  rt.block_on(run_blocking([&ran] { ran = true; }));
  EXPECT_TRUE(ran);
}

// The caller's runtime goes away while its work is still on the pool. The pool thread must then
// leave the dead runtime alone: no continuation posted to it, no work count released on it.
TEST(RunBlockingTest, WorkOutlivingItsRuntimeNeverTouchesIt) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> resumed{false};
  {
    Runtime rt(1);
    spawn(rt.executor(), [](std::promise<void>* entered, std::shared_future<void> released,
                            std::atomic<bool>* resumed) -> asio::awaitable<void> {
      // Named first: a capturing closure in the co_await's expression is destroyed twice
      // (docs/coroutines.md).
      auto work = [entered, released] {
        entered->set_value();
        released.wait();
        return 7;
      };
      const int got = co_await run_blocking(std::move(work));
      *resumed = got == 7;
    }(&entered, released, &resumed));
    entered.get_future().wait();
  }
  release.set_value();
  ASSERT_TRUE(pool_went_idle());
  EXPECT_FALSE(resumed) << "the result has nowhere to go";

  Runtime next(1);
  EXPECT_EQ(next.block_on(run_blocking([] { return 8; })), 8) << "the pool serves the next runtime";
}

// A runtime torn down while a task waits on work that can stop early asks that work to stop,
// then destroys the task unresumed: an HTTP transfer must not hold the program's exit.
TEST(RunBlockingTest, ATeardownAsksAbandonableWorkToStop) {
  auto token = std::make_shared<int>(0);
  auto entered = std::make_shared<std::promise<void>>();
  auto in_work = entered->get_future();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> resumed{false};
  {
    Runtime rt(1);
    spawn(rt.executor(), [](std::shared_ptr<int>, std::shared_ptr<std::promise<void>> entered,
                            std::shared_ptr<std::atomic<bool>> stop, std::atomic<bool>* resumed) -> asio::awaitable<void> {
      auto work = [entered, stop] {
        entered->set_value();
        // Far longer than the teardown waits, unless asked to stop.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!stop->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return 1;
      };
      auto give_up = [stop] { *stop = true; };
      (void)co_await run_blocking_abandonable(std::move(work), std::move(give_up));
      *resumed = true;
    }(token, entered, stop, &resumed));
    in_work.wait();
  }
  EXPECT_TRUE(stop->load()) << "the work was never asked to stop";
  EXPECT_EQ(token.use_count(), 1) << "the waiting task outlived its runtime";
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(pool_went_idle());
}

// Short-lived runtimes, each gone the moment its one blocking call has returned: the pool's
// side of the call must be over by then (this crashed now and then before).
TEST(RunBlockingTest, ARuntimeMayGoAsSoonAsItsCallReturned) {
  for (int i = 0; i < 300; ++i) {
    Runtime rt(1);
    ASSERT_EQ(rt.block_on(run_blocking([i] { return i; })), i);
  }
  EXPECT_TRUE(pool_went_idle());
}

}  // namespace
}  // namespace vardune
