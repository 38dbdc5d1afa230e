#include "base/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "base/runtime.h"
#include "base/sleep.h"
#include "base/task.h"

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
  // The third send cannot complete while two items fill the channel. (Waiting for the first two
  // first: on a loaded machine the producer may not have run at all yet, and a receive that
  // found nothing would leave it blocked for good.)
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sent.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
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
  std::this_thread::sleep_for(20ms);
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

TEST(TaskTest, AbortCancelsTheWaitAndJoinReturns) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> reached_end{false};
  auto task = spawn(rt.executor(), [](Receiver<int> rx, std::atomic<bool>& end) -> asio::awaitable<void> {
    co_await rx.recv();
    end = true;
  }(std::move(rx), reached_end));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(task.finished());
  task.abort();
  rt.block_on(task.join());
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(reached_end.load());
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
  std::vector<Task> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(spawn(rt.executor(), [](std::shared_ptr<Notify> n, std::atomic<int>& count) -> asio::awaitable<void> {
      const auto seen = n->epoch();
      co_await n->wait(seen);
      ++count;
    }(state, woken)));
  }
  std::this_thread::sleep_for(30ms);
  waiters[2].abort();
  rt.block_on(waiters[2].join());
  EXPECT_EQ(woken.load(), 0);
  state->notify_all();
  for (auto& w : waiters) rt.block_on(w.join());
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace vardune
