// Coming back after a lost relay connection, the same for an owner's tunnel and a joined share:
// announce the wait, wait the back-off (raced against the stop signal), try again, until a try
// succeeds, the stop signal comes, or a failure is one that no retry mends.
//
//   Retry<Registration> retry{.attempt = ..., .announce = ..., .final = ..., .unit = 1s};
//   auto again = co_await reconnect(std::move(retry), backoff, stop);
//   if (!again) ...           // stopped
//   else if (!*again) ...     // the final failure
//   else ...                  // the new link
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/sleep.h"
#include "signals/stop.h"
#include "tunnel/backoff.h"

namespace vardune::tunnel {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

/// The work's result, or nothing when the stop signal came first (the work is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> work, signals::StopSignal stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Racing needs results that can be made empty, which Result<T> cannot.
  auto raced = co_await (detail::optional_of(std::move(work)) || signals::stopped(std::move(stop)));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

/// True when `wait` ran its course; false when the stop signal came first.
inline boost::asio::awaitable<bool> wait_unless_stopped(std::chrono::milliseconds wait, signals::StopSignal stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (sleep_for(wait) || signals::stopped(std::move(stop)));
  co_return raced.index() == 0 && std::get<0>(raced);
}

/// What coming back needs to know of the link it brings back.
template <class Link>
struct Retry {
  /// One try at a new link.
  std::function<boost::asio::awaitable<Result<Link>>()> attempt;
  /// Told before each wait: why the try before it failed (nothing after the loss itself), and the
  /// wait that starts, in whole back-off seconds.
  std::function<void(std::optional<std::string> error, std::uint64_t retry_secs)> announce;
  /// Whether a failed try ends the retries (its server code says so); asked once per failure.
  std::function<bool(const Error&)> final;
  /// The length of one back-off second (tests shorten it).
  std::chrono::milliseconds unit{1000};
};

/// Nothing when the stop signal came first; otherwise the link of the try that succeeded, or the
/// final failure (its outermost sentence, with its codes).
template <class Link>
boost::asio::awaitable<std::optional<Result<Link>>> reconnect(Retry<Link> retry, Backoff& backoff,
                                                               signals::StopSignal stop) {
  std::optional<std::string> last_error;
  for (;;) {
    retry.announce(std::exchange(last_error, std::nullopt), backoff.secs());
    const bool waited = co_await wait_unless_stopped(backoff.wait(retry.unit, Backoff::draw()), stop);
    if (!waited) co_return std::nullopt;
    std::optional<Result<Link>> again = co_await unless_stopped(retry.attempt(), stop);
    if (!again) co_return std::nullopt;
    if (again->ok()) {
      backoff.succeeded();
      co_return std::move(again);
    }
    if (retry.final(again->error())) co_return Result<Link>(again->error().without_causes());
    backoff.failed();
    last_error = again->error().message();
  }
}

}  // namespace vardune::tunnel
