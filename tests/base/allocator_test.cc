// When the program hands free heap back to the system: decided from what it knows it let go of,
// never by looking at the heap, and never while nothing ends.
#include "base/system/allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardune::system {
namespace {

TEST(TrimDecisionTest, TrimsAfterEnoughEndedOrOnceABurstIsOver) {
  constexpr std::size_t kKiB = 1024;
  // After each tick, `owed` says whether a quiet tick must still come (o) or the ticks may stop
  // until something new is noted (.): a tick that stops while a trim is owed never gives it.
  struct Case {
    std::vector<std::size_t> ticks;  // bytes noted released before each tick
    std::string want;                // per tick: T trim, . nothing
    std::string owed;
    const char* why;
  } cases[] = {
      {{0, 0, 0, 0}, "....", "....", "idle: never"},
      {{4096 * kKiB}, "T", ".", "a good deal at once"},
      {{2048 * kKiB, 2048 * kKiB, 0}, ".T.", "o..", "adds up while ending goes on"},
      {{512 * kKiB, 0, 0}, ".T.", "o..", "a burst that is over: the next quiet tick"},
      {{16 * kKiB, 0, 16 * kKiB, 0, 0}, ".....", ".....", "a stream or two: too little to walk the heap for"},
      {{128 * kKiB, 0, 128 * kKiB, 0}, "...T", "..o.", "small endings add up until they are worth it"},
      {{300 * kKiB, 300 * kKiB, 300 * kKiB, 0, 0}, "...T.", "ooo..", "a burst still going on waits for its end"},
  };
  for (const auto& c : cases) {
    TrimDecision decision;
    std::string got, owed;
    for (std::size_t released : c.ticks) {
      got += decision.tick(released) ? 'T' : '.';
      owed += decision.owes_tick() ? 'o' : '.';
    }
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_EQ(owed, c.owed) << c.why;
  }
}

}  // namespace
}  // namespace vardune::system
