#include "gui/pass_pacing.h"

#include <gtest/gtest.h>

namespace vardune::gui {
namespace {

using namespace std::chrono_literals;
using PacingClock = PassPacing::Clock;

// A clock the test sets, which moves on by `jump` each time it is read: a thread that the system
// pauses between two readings sees the second one far behind the first.
struct TestClock {
  PacingClock::time_point at{};
  PacingClock::duration jump{};
  PacingClock::time_point read() {
    const PacingClock::time_point now = at;
    at += jump;
    return now;
  }
};

struct Case {
  const char* why;
  bool due;
  // Relative to the time of the decision; nothing for none.
  std::optional<PacingClock::duration> deadline_in;
  std::optional<PacingClock::duration> last_pass_ago;
  // What the window does then: run, or wait this long (nothing: until an event comes).
  bool run;
  std::optional<PacingClock::duration> wait;
};

const Case kCases[] = {
    {"nothing due and nothing asked for: wait for an event", false, std::nullopt, std::nullopt, false, std::nullopt},
    {"a frame asked for later: wait until then", false, 40ms, std::nullopt, false, 40ms},
    {"a frame asked for that is due: run", false, -1ms, std::nullopt, true, std::nullopt},
    {"a frame asked for just now: run", false, 0ms, 1s, true, std::nullopt},
    {"input and no pass yet: run", true, std::nullopt, std::nullopt, true, std::nullopt},
    {"input right after a pass: wait out the interval", true, std::nullopt, 10ms, false, 6ms},
    {"input a whole interval after a pass: run", true, std::nullopt, 16ms, true, std::nullopt},
    {"input long after a pass: run", true, 1h, 5s, true, std::nullopt},
    {"a due frame right after a pass: wait out the interval", false, -1ms, 4ms, false, 12ms},
};

// The pacing of `c` with the clock at `t0` when it is asked, its last pass (if any) before that.
PassPacing::Step decide(const Case& c, TestClock& clock, PacingClock::time_point t0) {
  PassPacing pacing([&clock] { return clock.read(); });
  const PacingClock::duration jump = clock.jump;
  clock.jump = {};
  if (c.last_pass_ago) {
    clock.at = t0 - *c.last_pass_ago;
    pacing.pass_started();
  }
  clock.at = t0;
  clock.jump = jump;
  std::optional<PacingClock::time_point> deadline;
  if (c.deadline_in) deadline = t0 + *c.deadline_in;
  return pacing.next(c.due, deadline);
}

TEST(PassPacingTest, RunsWhenDueAndWaitsOutTheInterval) {
  const PacingClock::time_point t0 = PacingClock::time_point{} + 1000h;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TestClock clock;
    const PassPacing::Step step = decide(c, clock, t0);
    EXPECT_EQ(step.run, c.run);
    ASSERT_EQ(step.wait.has_value(), c.wait.has_value());
    if (c.wait) {
      EXPECT_EQ(*step.wait, std::chrono::duration<double>(*c.wait));
    }
  }
}

// The desktop process (and every tunnel in it) ended in the toolkit's assertion that a wait's
// time-out is not negative, after the UI thread was paused between the reading that found a wait
// needed and the one that measured it. Here the clock leaps a second at every reading.
TEST(PassPacingTest, AThreadPausedAtAnyReadingNeverWaitsANegativeTime) {
  const PacingClock::time_point t0 = PacingClock::time_point{} + 1000h;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TestClock clock;
    clock.jump = 1s;
    const PassPacing::Step step = decide(c, clock, t0);
    if (step.run || !step.wait) continue;
    EXPECT_GE(step.wait->count(), 0.0);
    // Never longer than what was left when it looked: a pause does not push a frame back.
    ASSERT_TRUE(c.wait.has_value());
    EXPECT_LE(*step.wait, std::chrono::duration<double>(*c.wait));
  }
}

}  // namespace
}  // namespace vardune::gui
