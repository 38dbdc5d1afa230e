// A plain timed wait for coroutines, cancellable like every wait in base/ so it can lose a race.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace vardune {

/// Waits `d` on the calling coroutine's executor: true when the time has passed, false when the
/// wait was cancelled first (a race it lost). Never throws.
[[nodiscard]] boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vardune
