// The back-off between registrations after a loss: the announced steps, and the waits actually
// taken, which spread tunnels that lost their connections together.
#include "tunnel/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vardune::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, StepsDoubleUpToThirtySecondsAndStartOverAfterASuccess) {
  Backoff backoff;
  std::vector<std::uint64_t> steps;
  for (int i = 0; i < 7; ++i) {
    steps.push_back(backoff.secs());
    backoff.failed();
  }
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30}));
  backoff.succeeded();
  EXPECT_EQ(backoff.secs(), 1u);
}

TEST(BackoffTest, TheWaitTakenLiesBetweenHalfTheStepAndTheWholeStep) {
  struct Case {
    int failures;
    double draw;
    std::chrono::milliseconds want;
    const char* why;
  } cases[] = {
      {0, 0.0, 500ms, "the first step, shortest draw"},
      {0, 0.5, 750ms, "the first step, middle"},
      {0, 0.999999, 999ms, "never past the step that was announced"},
      {2, 0.0, 2000ms, "4 s step"},
      {9, 0.0, 15000ms, "capped 30 s step"},
      {9, 1.0, 30000ms, "a draw of 1 is the whole step"},
      {0, -3.0, 500ms, "out-of-range draws are clamped"},
  };
  for (const auto& c : cases) {
    Backoff backoff;
    for (int i = 0; i < c.failures; ++i) backoff.failed();
    EXPECT_EQ(backoff.wait(1000ms, c.draw), c.want) << c.why;
  }
}

// Tunnels that lost their relay at the same moment must not all come back at the same moment.
TEST(BackoffTest, DrawsSpreadTheWaitsOverTheStep) {
  Backoff backoff;
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 200; ++i) waits.push_back(backoff.wait(1000ms, Backoff::draw()));
  const auto [shortest, longest] = std::minmax_element(waits.begin(), waits.end());
  EXPECT_GE(*shortest, 500ms);
  EXPECT_LE(*longest, 1000ms);
  EXPECT_GE(*longest - *shortest, 300ms) << "200 tunnels came back within " << (*longest - *shortest).count() << " ms";
}

}  // namespace
}  // namespace vardune::tunnel
