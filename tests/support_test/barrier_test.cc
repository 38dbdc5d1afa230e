// The tests' barrier. Many short rounds are where std::barrier failed in the Windows build: under
// wine, four threads passing two std::barriers in a loop slept for ever within the first 1,000
// rounds, on a quiet machine.
#include "support/barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vardune::testing {
namespace {

TEST(BarrierTest, ManyShortRoundsReleaseEveryThreadEachTime) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 20000;
  Barrier go(kThreads + 1);
  Barrier done(kThreads + 1);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        if (!go.arrive_and_wait()) return;
        ++passed;
        if (!done.arrive_and_wait()) return;
      }
    });
  }
  int round = 0;
  for (; round < kRounds; ++round) {
    if (!go.arrive_and_wait() || !done.arrive_and_wait()) break;
    // Every thread passed this round's gate before any of them may start the next.
    if (passed.load() != kThreads * (round + 1)) break;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(round, kRounds);
  EXPECT_EQ(passed.load(), kThreads * kRounds);
}

TEST(BarrierTest, APartyThatNeverArrivesEndsTheWaitWithFalse) {
  Barrier two(2);
  EXPECT_FALSE(two.arrive_and_wait(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace vardune::testing
