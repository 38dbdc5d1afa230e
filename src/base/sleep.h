// A plain timed wait for coroutines, cancellable like every wait in base/ so it can lose a race.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace vardune {

/// Completes after `d` on the calling coroutine's executor; a cancelled race ends it early.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vardune
