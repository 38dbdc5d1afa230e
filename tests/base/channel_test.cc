#include "base/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/sleep.h"
#include "base/task.h"
#include "support/end_a_wait.h"
#include "support/eventually.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(ChannelTest, BoundedSendWaitsForRoomUntilAReceive) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(2);
  std::atomic<int> sent{0};
  auto producer = spawn(rt.executor(), [](Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await tx.send(i);
      ++sent;
    }
  }(tx, sent));
  tx.reset();
  // The third send cannot complete while two items fill the channel: once the producer waits
  // for room, two have gone in.
  ASSERT_TRUE(testing::eventually([&] { return rx.senders_waiting() == 1; })) << "the third send never waited";
  ASSERT_EQ(sent.load(), 2);
  ASSERT_EQ(rx.try_recv(), 0);
  rt.block_on(producer.join());
  EXPECT_EQ(sent.load(), 3);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.ended());
}

TEST(ChannelTest, ReceiverDrainsEverythingThenEndsWhenLastSenderLeaves) {
  Runtime rt(4);
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kSenders = 4, kEach = 1000;
  std::vector<Task> producers;
  for (int s = 0; s < kSenders; ++s) {
    producers.push_back(spawn(rt.executor(), [](UnboundedSender<int> tx, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) tx.send(base + i);
      co_return;
    }(tx, s * kEach)));
  }
  tx.reset();
  auto got = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kEach));
  // Each sender's items arrive in the order sent.
  std::vector<int> last(kSenders, -1);
  for (int v : got) {
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
}

TEST(ChannelTest, EndComesBehindBufferedItems) {
  auto [tx, rx] = channel<std::string>(8);
  ASSERT_EQ(tx.try_send("a"), TrySend::kSent);
  ASSERT_EQ(tx.try_send("b"), TrySend::kSent);
  tx.reset();
  EXPECT_FALSE(rx.ended());
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_TRUE(rx.ended());
}

TEST(ChannelTest, DroppedReceiverFailsSendsAndWakesWaitingSender) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::kSent);
  std::optional<Receiver<int>> holder(std::move(rx));
  auto waiting = spawn(rt.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
    const bool ok = co_await tx.send(2);
    EXPECT_FALSE(ok);
  }(tx));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
  holder.reset();
  rt.block_on(waiting.join());
  EXPECT_EQ(tx.try_send(3), TrySend::kClosed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(ChannelTest, RecvLosesARaceCleanly) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  // recv() racing a timer must give way, and the channel must still work afterwards.
  auto first = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<int> {
    auto r = co_await (rx.recv() || sleep_for(10ms));
    co_return static_cast<int>(r.index());
  }(rx));
  EXPECT_EQ(first, 1);
  tx.send(5);
  EXPECT_EQ(rx.try_recv(), 5);
}

// Senders parked on a full queue: each item taken is one free slot and must wake one of them,
// the one that waited longest, not all of them to find one winner (with many streams behind one
// connection every item taken woke every stream's writer). The worker is held while the item is
// taken, so the woken sender cannot refill the slot and park again before the count is read.
TEST(ChannelTest, TakingOneItemWakesOneWaitingSender) {
  Runtime rt(1);
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::kSent);
  std::vector<Task> senders;
  for (int i = 1; i <= 4; ++i) {
    senders.push_back(spawn(rt.executor(), [](Sender<int> tx, int v) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await tx.send(v));
    }(tx, i)));
    // One at a time, so that the order of waiting is known.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tx.waiting() < static_cast<std::size_t>(i) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tx.waiting(), static_cast<std::size_t>(i));
  }

  std::vector<int> got;
  for (int round = 0; round < 4; ++round) {
    std::promise<void> release;
    std::atomic<bool> held{false};
    asio::post(rt.executor(), [&held, gate = release.get_future().share()] {
      held = true;
      gate.wait();
    });
    while (!held.load()) std::this_thread::sleep_for(1ms);
    got.push_back(*rx.try_recv());
    EXPECT_EQ(tx.waiting(), static_cast<std::size_t>(3 - round)) << "round " << round;
    release.set_value();
    // The woken sender fills the slot before the next round takes it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!senders[round].finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  got.push_back(*rx.try_recv());
  // Longest waiting first: the senders' items come in the order they began to wait.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& t : senders) rt.block_on(t.join());
}

TEST(ChannelTest, BlockingReceiveForPlainThreads) {
  auto [tx, rx] = unbounded_channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(9);
  });
  EXPECT_EQ(rx.recv_blocking_until(std::chrono::steady_clock::now() + 5s), 9);
  producer.join();
  EXPECT_EQ(rx.recv_blocking_until(std::chrono::steady_clock::now() + 5s), std::nullopt);
  EXPECT_TRUE(rx.ended());
}

TEST(TaskTest, AbortEndsTheWaitAndJoinReturns) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  Notify never;
  std::atomic<int> woke{-1};
  auto task = spawn(rt.executor(), [](Receiver<int> rx, Notify& n, std::atomic<int>& woke) -> asio::awaitable<void> {
    const bool changed = co_await n.wait(n.epoch());
    woke = changed ? 1 : 0;
    // A task that waits again after an abort ends there: that wait throws operation_aborted,
    // which the task does not count as a failure.
    const auto item = co_await rx.recv();
    woke = item ? 3 : 2;
  }(std::move(rx), never, woke));
  ASSERT_TRUE(testing::eventually([&] { return never.waiting() == 1; }));
  EXPECT_FALSE(task.finished());
  task.abort();
  rt.block_on(task.join());
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(woke.load(), 0) << "the wait said it was cancelled, and nothing after the next co_await ran";
  EXPECT_EQ(task.failure(), nullptr);
  EXPECT_FALSE(tx.send(1));  // the aborted task released the receiver
}

TEST(TaskTest, RunBlockingReturnsOnTheCallersExecutor) {
  Runtime rt(2);
  auto value = rt.block_on([]() -> asio::awaitable<std::string> {
    co_return co_await run_blocking([] { return std::string("done"); });
  }());
  EXPECT_EQ(value, "done");
}

}  // namespace
}  // namespace vardune

namespace vardune {
namespace {

// Several coroutines wait on one signal; the one in the middle gives up first. The others must
// still wake (this crashed when the waiters were moved around inside the wait list).
TEST(NotifyTest, CancellingOneOfManyWaitersLeavesTheOthersWaiting) {
  Runtime rt(4);
  auto [tx, rx] = unbounded_channel<int>();
  auto state = std::make_shared<Notify>();
  std::atomic<int> woken{0};
  std::vector<asio::any_io_executor> workers;
  for (int i = 0; i < rt.threads(); ++i) workers.push_back(rt.executor());
  // As on a busy machine: every waiter but the one that gives up starts a while after it is
  // spawned.
  for (int i = 0; i < rt.threads(); ++i) {
    if (i != 2) asio::post(workers[i], [] { std::this_thread::sleep_for(200ms); });
  }
  std::vector<Task> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(spawn(workers[i % workers.size()], [](std::shared_ptr<Notify> n, std::atomic<int>& count) -> asio::awaitable<void> {
      const auto seen = n->epoch();
      const bool changed = co_await n->wait(seen);
      if (changed) ++count;
    }(state, woken)));
  }
  // Every waiter must have read the epoch before the notify: one that reads it after waits for a
  // notify that never comes (on a busy machine 30 ms were not always enough for all five).
  ASSERT_TRUE(testing::eventually([&] { return state->waiting() == 5; })) << state->waiting() << " of 5 waiting";
  waiters[2].abort();
  ASSERT_TRUE(testing::eventually([&] { return waiters[2].finished(); }));
  EXPECT_EQ(woken.load(), 0);
  EXPECT_EQ(state->waiting(), 4u) << "the cancelled waiter left the list, the others stayed";
  state->notify_all();
  for (auto& w : waiters) rt.block_on(w.join());
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace vardune

namespace vardune {
namespace {

// A wait that loses a race is cancelled many times a second (a writer waiting for window races a
// recheck timer; a datagram ends a sweep timer's wait). Every wait of base/ says why it woke and
// none throws for a cancellation.
TEST(CancelledWaitTest, EveryWaitSaysWhyItWokeAndNoneThrows) {
  Runtime rt(1);
  Notify n;
  auto notified = testing::end_a_wait(rt, n.wait(n.epoch()), [&] { n.notify_all(); });
  EXPECT_EQ(notified.value, true);
  auto cancelled = testing::end_a_wait(rt, n.wait(n.epoch()));
  EXPECT_EQ(cancelled.failure, nullptr);
  EXPECT_EQ(cancelled.value, false);
  EXPECT_EQ(n.waiting(), 0u) << "the cancelled waiter left the list";

  EXPECT_EQ(testing::end_a_wait(rt, sleep_for(1ms), [] {}).value, true) << "the time passed";
  auto slept = testing::end_a_wait(rt, sleep_for(1h));
  EXPECT_EQ(slept.failure, nullptr);
  EXPECT_EQ(slept.value, false);

  auto [tx, rx] = channel<int>(1);
  auto received = testing::end_a_wait(rt, rx.recv());
  EXPECT_EQ(received.failure, nullptr);
  ASSERT_TRUE(received.value);
  EXPECT_EQ(*received.value, std::nullopt);
  EXPECT_FALSE(rx.ended()) << "a cancelled receive is not the end";
  EXPECT_TRUE(rt.block_on(tx.send(1)));
  auto full = testing::end_a_wait(rt, tx.send(2));
  EXPECT_EQ(full.failure, nullptr);
  EXPECT_EQ(full.value, false) << "nothing queued";
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace vardune
