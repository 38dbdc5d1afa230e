/*
 * Tests for the stop signal. stop_signal() yields a sender and a first reader, subscribe() adds
 * more readers, set() turns every reader true, and stopped() is the awaitable that completes when
 * that happens. Waits run on a Runtime's executor. The sender's waiting() count shows when readers
 * are parked before a set, and it also checks that finished or cancelled waits leave no entry
 * behind.
 */
#include "signals/stop.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "base/runtime.h"
#include "base/sleep.h"
#include "base/task.h"
#include "support/end_a_wait.h"
#include "support/stops_within.h"

namespace vardune::signals {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Waits until `n` readers are parked in stopped(); false after 5 s.
bool parked(const StopSender& tx, std::size_t n) {
  // Polls because waiting() is the only view of parked readers; the 1 ms sleeps keep the loop
  // cheap.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tx.waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using testing::stops_within;

TEST(StopSignalTest, SetBeforeTheWaitCompletesAtOnce) {
  Runtime rt(2);
  auto [tx, rx] = stop_signal();
  EXPECT_FALSE(rx.value());
  EXPECT_TRUE(tx.set());
  EXPECT_TRUE(rx.value());
  EXPECT_TRUE(stops_within(rt, rx, 5s));
  // A reader subscribed after the set sees true at once as well.
  EXPECT_TRUE(stops_within(rt, tx.subscribe(), 5s));
}

TEST(StopSignalTest, EveryWaiterWakes) {
  Runtime rt(4);
  auto [tx, rx] = stop_signal();
  std::atomic<int> woken{0};
  std::vector<Task> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn(rt.executor(), [](StopSignal s, std::atomic<int>& n) -> asio::awaitable<void> {
      // stopped() resolves to true when woken by a set, and only those wake-ups are counted.
      const bool stop = co_await stopped(std::move(s));
      if (stop) ++n;
    }(rx, woken)));
  }
  // Setting before all three are parked would test the already-set path instead of the wake-up.
  ASSERT_TRUE(parked(tx, 3)) << tx.waiting() << " of 3 waiting";
  EXPECT_EQ(woken.load(), 0);
  tx.set();
  for (auto& w : waiters) rt.block_on(w.join());
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(tx.waiting(), 0u);
}

TEST(StopSignalTest, WriterThatSetsAndLeavesAtOnceStillStopsAWaiter) {
  Runtime rt(2);
  auto [tx, rx] = stop_signal();
  auto waiter = spawn(rt.executor(), [](StopSignal s) -> asio::awaitable<void> { (void)co_await stopped(std::move(s)); }(rx));
  ASSERT_TRUE(parked(tx, 1));
  tx.set();
  // Dropping the sender straight after the set must neither lose the wake-up nor turn it into a
  // failure.
  tx.reset();
  rt.block_on(waiter.join());
  EXPECT_EQ(waiter.failure(), nullptr);
}

TEST(StopSignalTest, WriterDroppedWithoutSettingNeverCompletes) {
  Runtime rt(2);
  auto [tx, rx] = stop_signal();
  tx.reset();
  // Without a set the wait never completes, even though no sender remains.
  EXPECT_FALSE(stops_within(rt, rx, 50ms));
}

TEST(StopSignalTest, SetWithoutReadersIsRefused) {
  auto [tx, rx] = stop_signal();
  EXPECT_TRUE(tx.has_readers());
  { auto moved = std::move(rx); }
  EXPECT_FALSE(tx.has_readers());
  EXPECT_FALSE(tx.set());
  EXPECT_FALSE(tx.subscribe().value());
}

TEST(StopSignalTest, AWaitThatLostItsRaceLeavesNothingBehind) {
  Runtime rt(2);
  auto [tx, rx] = stop_signal();
  // end_a_wait cancels the wait, which must end without an exception, yield false and remove its
  // waiter.
  auto lost = testing::end_a_wait(rt, stopped(rx));
  EXPECT_EQ(lost.failure, nullptr) << "a lost race is no error";
  EXPECT_EQ(lost.value, false) << "and says so";
  EXPECT_FALSE(stops_within(rt, rx, 10ms));
  EXPECT_EQ(tx.waiting(), 0u) << "the cancelled wait is still parked";
  // Many lost races leave nothing either (a leak per wait would add up in a long run).
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(stops_within(rt, rx, 0ms));
  EXPECT_EQ(tx.waiting(), 0u);
  EXPECT_TRUE(tx.set());
  EXPECT_TRUE(stops_within(rt, rx, 5s));
}

}  // namespace
}  // namespace vardune::signals
