// Waiting for a stop signal with a deadline, for tests of whatever is meant to set one.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "base/runtime.h"
#include "base/sleep.h"
#include "signals/stop.h"

namespace vardune::testing {

/// True when `signal` is set before `limit` has passed.
inline bool stops_within(Runtime& rt, signals::StopSignal signal, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  return rt.block_on([](signals::StopSignal s, std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
    auto r = co_await (signals::stopped(std::move(s)) || sleep_for(limit));
    co_return r.index() == 0;
  }(std::move(signal), limit));
}

}  // namespace vardune::testing
