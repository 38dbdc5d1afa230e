// The shaping schedule computed on plain instants, and the stage that releases queued chunks.
#include "shape/shaper.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <limits>

#include "base/runtime.h"

namespace vardune::shape {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Hands out scripted numbers and counts how many were drawn.
struct Draws {
  // Each call of the function from fn() takes the next scripted number, or 0.0 once the script has
  // run out, and every call counts in drawn, so a test can check how many draws a chunk cost as
  // well as their values.
  std::deque<double> script;
  int drawn = 0;
  std::function<double()> fn() {
    return [this] {
      ++drawn;
      if (script.empty()) return 0.0;
      double v = script.front();
      script.pop_front();
      return v;
    };
  }
};

// A fixed instant well away from the clock's epoch, so every expected time can be written as an
// offset from it.
const Clock::time_point kT0 = Clock::time_point(1000s);

nanoseconds after_t0(Clock::time_point t) { return t - kT0; }

// Builds a shaping spec from only the fields a case sets; the rest stay at their defaults.
spec::Shaping shaping(nanoseconds latency, nanoseconds jitter = 0ns, std::optional<std::uint64_t> bandwidth = {},
                        double loss = 0) {
  spec::Shaping s;
  s.latency = latency;
  s.jitter = jitter;
  s.bandwidth = bandwidth;
  s.loss = loss;
  return s;
}

TEST(ShapeScheduleTest, OneChunk) {
  struct Case {
    spec::Shaping shaping;
    bool loss_as_delay;
    std::deque<double> draws;
    std::size_t length;
    nanoseconds expected;  // after arrival
    int drawn;
    const char* why;
  };
  // The draws, in order, are the jitter fraction and then the loss draw. For example, with latency
  // 100 ms and loss 0.5, the draws 0.0 then 0.4 give 0.4 < 0.5, a loss: 100 ms latency plus 3 x
  // 100 ms penalty is 400 ms. A draw equal to the loss counts as no loss. When 3 x latency is
  // under 200 ms, the penalty is the 200 ms floor instead.
  const Case cases[] = {
      {{}, true, {0.9}, 100, 0ns, 1, "at rest: released at arrival, one draw for jitter all the same"},
      {shaping(100ms), true, {0.5}, 100, 100ms, 1, "latency alone"},
      {shaping(0ms, 50ms), true, {0.5}, 100, 25ms, 1, "half of the jitter"},
      {shaping(0ms, 50ms), true, {0.999999}, 100, nanoseconds(49'999'950), 1, "jitter stays below its bound"},
      {shaping(100ms, 0ms, {}, 0.5), true, {0.0, 0.4}, 100, 400ms, 2, "loss drawn: 3 x 100 ms penalty"},
      {shaping(100ms, 0ms, {}, 0.5), true, {0.0, 0.5}, 100, 100ms, 2, "draw equal to loss: no penalty"},
      {shaping(50ms, 0ms, {}, 0.5), true, {0.0, 0.1}, 100, 250ms, 2, "3 x 50 ms is below the 200 ms floor"},
      {shaping(0ms, 0ms, {}, 0.5), true, {0.0, 0.1}, 100, 200ms, 2, "no latency: 200 ms penalty"},
      {shaping(0ms, 0ms, {}, 1.0), false, {0.0, 0.0}, 100, 0ms, 1, "datagram stage: loss never delays, no draw"},
      {shaping(0ms, 0ms, 1000), true, {0.0}, 500, 500ms, 1, "500 bytes at 1000 B/s"},
      {shaping(0ms, 0ms, 1000), true, {0.0}, 0, 0ms, 1, "an empty datagram costs no time"},
  };
  for (const auto& c : cases) {
    Draws draws{c.draws};
    Clock::time_point next = kT0;
    const auto r = release_time(kT0, c.length, c.shaping, c.loss_as_delay, next, draws.fn());
    EXPECT_EQ(after_t0(r), c.expected) << c.why;
    // The release time becomes the schedule's new next, so the chunk behind waits for it.
    EXPECT_EQ(next, r) << c.why;
    EXPECT_EQ(draws.drawn, c.drawn) << c.why;
  }
}

TEST(ShapeScheduleTest, BandwidthPacesChunksThatArriveTogether) {
  const auto s = shaping(0ms, 0ms, 1000);
  Clock::time_point next = kT0;
  std::vector<nanoseconds> got;
  // All four arrive at kT0: each 500 bytes take 500 ms at 1000 B/s after the one ahead, so the
  // times add up rather than overlap.
  for (int i = 0; i < 4; ++i) got.push_back(after_t0(release_time(kT0, 500, s, true, next, [] { return 0.0; })));
  EXPECT_EQ(got, (std::vector<nanoseconds>{500ms, 1000ms, 1500ms, 2000ms}));
}

TEST(ShapeScheduleTest, NeverReordersAndLossHoldsBackWhatFollows) {
  // Chunks 10 ms apart with jitter 50 ms: a later chunk that draws little jitter still waits for
  // the one ahead; a chunk that draws loss holds every chunk behind it.
  const auto s = shaping(0ms, 50ms, {}, 0.5);
  // Two draws per chunk. Chunk 1 gets 0.9 x 50 = 45 ms. Chunk 2 would leave at 10 ms but waits for
  // 45 ms. Chunk 3 draws a loss with no latency: 20 + 200 = 220 ms. Chunk 4 would leave at 30 ms
  // but waits for 220 ms.
  Draws draws{{0.9, 0.9, /*2nd*/ 0.0, 0.9, /*3rd*/ 0.0, 0.1, /*4th*/ 0.0, 0.9}};
  Clock::time_point next = kT0;
  std::vector<nanoseconds> got;
  for (int i = 0; i < 4; ++i) got.push_back(after_t0(release_time(kT0 + i * 10ms, 1, s, true, next, draws.fn())));
  EXPECT_EQ(got, (std::vector<nanoseconds>{45ms, 45ms, 220ms, 220ms}));
}

TEST(ShapeScheduleTest, QueueTimeCountsAsLatency) {
  // A chunk that waited 80 ms in the queue behind a slow one is not delayed a further 100 ms.
  const auto s = shaping(100ms);
  Clock::time_point next = kT0 + 150ms;  // the previous chunk left at 150 ms
  // The release is the later of arrival plus latency and next. 70 + 100 = 170 beats 150. Then 20 +
  // 100 = 120 loses to the 170 that the first call left in next.
  EXPECT_EQ(after_t0(release_time(kT0 + 70ms, 10, s, true, next, [] { return 0.0; })), 170ms);
  EXPECT_EQ(after_t0(release_time(kT0 + 20ms, 10, s, true, next, [] { return 0.0; })), 170ms);
}

TEST(ShapeScheduleTest, CenturiesSaturateInsteadOfOverflowing) {
  // The largest latency, jitter and length, with 1 B/s and certain loss: every sum would overflow,
  // and the result is held at the clock's maximum instead.
  const auto s = shaping(nanoseconds::max(), nanoseconds::max(), 1, 1.0);
  Clock::time_point next = kT0;
  const auto r = release_time(kT0, std::numeric_limits<std::size_t>::max(), s, true, next, [] { return 0.5; });
  EXPECT_EQ(r, Clock::time_point::max());
}

TEST(ShaperTaskTest, ReleasesEverythingInOrderThenEnds) {
  Runtime rt(2);
  auto got = rt.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    auto [tx, consumer] = shape_queue();
    // The empty string is queued too, and it comes out as an empty chunk rather than ending the
    // loop.
    for (std::string s : {"a", "", "bc"}) {
      ShapedChunk chunk{Clock::now(), Bytes::copy_of(s)};
      EXPECT_EQ(tx.try_send(chunk), TrySend::kSent);
    }
    tx.reset();  // the producer is done: what is queued still comes out
    std::vector<std::string> out;
    const auto s = shaping(2ms);
    for (;;) {
      // Each await yields the next chunk once its release time is reached, or no value once the
      // queue is closed and drained.
      std::optional<Bytes> bytes = co_await shaper_task(consumer, s, true);
      if (!bytes) break;
      out.push_back(std::string(bytes->view()));
    }
    // A closed, empty queue answers at once, also when asked again.
    EXPECT_FALSE(co_await shaper_task(consumer, s, true));
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "bc"}));
}

TEST(ShaperTaskTest, AFullQueueRefusesWithoutWaiting) {
  auto [tx, consumer] = shape_queue();
  // Fills the queue to exactly its capacity; try_send reports kFull at once for one more instead
  // of waiting.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) {
    ShapedChunk chunk{Clock::now(), Bytes::copy_of("x")};
    ASSERT_EQ(tx.try_send(chunk), TrySend::kSent);
  }
  ShapedChunk extra{Clock::now(), Bytes::copy_of("y")};
  EXPECT_EQ(tx.try_send(extra), TrySend::kFull);
}

TEST(RandomUnitTest, StaysInTheHalfOpenInterval) {
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    const double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  // Ten thousand draws should reach near both ends of [0, 1), which shows the values are spread
  // and not stuck near one spot.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace vardune::shape
