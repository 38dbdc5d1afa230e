#include "shape/shaper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <random>

namespace vardune::shape {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

// Adds without wrapping: a shaping setting of centuries must delay "forever", not into the past.
Clock::time_point add_saturating(Clock::time_point t, nanoseconds d) {
  const auto rep = t.time_since_epoch().count();
  const auto add = std::chrono::duration_cast<Clock::duration>(d).count();
  using Rep = decltype(rep + add);
  Rep sum;
  if (__builtin_add_overflow(rep, add, &sum)) {
    sum = add > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

// Seconds as a double turned back into whole nanoseconds, clamped to what a duration holds.
nanoseconds from_seconds(double secs) {
  const double ns = std::round(secs * 1e9);
  if (!(ns < 9.2e18)) return nanoseconds::max();
  if (ns <= 0) return nanoseconds(0);
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

double to_seconds(nanoseconds d) {
  // Whole seconds plus the rest, so that long durations keep their nanoseconds.
  const auto whole = d.count() / 1'000'000'000;
  const auto rest = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

}  // namespace

std::pair<Sender<ShapedChunk>, ShapeConsumer> shape_queue(Clock::time_point start) {
  auto [tx, rx] = channel<ShapedChunk>(kQueueCapacity);
  return {std::move(tx), ShapeConsumer{std::move(rx), start}};
}

double random_unit() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // 53 random bits: uniform in [0, 1), never 1.
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

Clock::time_point release_time(Clock::time_point arrival, std::size_t length, const spec::Shaping& shaping,
                               bool loss_as_delay, Clock::time_point& next_release,
                               const std::function<double()>& draw) {
  Clock::time_point t = add_saturating(arrival, shaping.latency);
  const double u1 = draw();
  t = add_saturating(t, from_seconds(u1 * to_seconds(shaping.jitter)));
  if (loss_as_delay && shaping.loss > 0.0) {
    const double u2 = draw();
    if (u2 < shaping.loss) {
      // A lost segment is resent after about three round trips, never sooner than 200 ms.
      const nanoseconds triple = shaping.latency > nanoseconds::max() / 3 ? nanoseconds::max() : shaping.latency * 3;
      t = add_saturating(t, std::max<nanoseconds>(triple, kLossPenaltyFloor));
    }
  }
  Clock::time_point r = std::max(t, next_release);
  if (shaping.bandwidth) {
    r = add_saturating(r, from_seconds(static_cast<double>(length) / static_cast<double>(*shaping.bandwidth)));
  }
  next_release = r;
  return r;
}

asio::awaitable<std::optional<Bytes>> shaper_task(ShapeConsumer& consumer, const spec::Shaping& shaping,
                                                       bool loss_as_delay) {
  auto chunk = co_await consumer.queue.recv();
  if (!chunk) co_return std::nullopt;
  const auto release = release_time(chunk->arrival, chunk->data.size(), shaping, loss_as_delay, consumer.next_release);
  if (release > Clock::now()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, release);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;  // cancelled: the stage is ending, and the chunk with it
  }
  co_return std::move(chunk->data);
}

}  // namespace vardune::shape
