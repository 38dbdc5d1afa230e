#include "signals/ctrl_c.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>

#include "base/runtime.h"
#include "base/sleep.h"
#include "base/task.h"
#include "support/stops_within.h"

namespace vardune::signals {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testing::stops_within;

// True when SIGINT would end the process. Only asked once nobody should be listening, since
// asking resets the disposition.
bool default_ctrl_c_handling() {
  auto previous = std::signal(SIGINT, SIG_DFL);
  return previous == SIG_DFL;
}

TEST(CtrlCTest, FirstCtrlCStopsThenTheDefaultIsBack) {
  Runtime rt(2);
  signals::StopSignal stop = stop_on_ctrl_c(rt.executor());
  EXPECT_FALSE(stop.value());

  // Caught at once: the task may not even have started yet.
  std::raise(SIGINT);
  EXPECT_TRUE(stops_within(rt, stop, 10s));
  EXPECT_TRUE(stop.value());
  // The listener is gone before the signal is set, so a second Ctrl+C ends the process.
  EXPECT_TRUE(default_ctrl_c_handling());
}

TEST(CtrlCTest, OneCtrlCStopsEveryTunnelOfAHeadlessRun) {
  Runtime rt(2);
  auto [run_tx, first] = signals::stop_signal();
  signals::StopSignal second = run_tx.subscribe();
  signals::StopSignal third = run_tx.subscribe();
  CtrlCListener listener(rt.executor());
  Task task = spawn(rt.executor(), ctrl_c_task(run_tx, std::move(listener)));

  std::raise(SIGINT);
  EXPECT_TRUE(stops_within(rt, first, 10s));
  EXPECT_TRUE(stops_within(rt, second, 10s));
  EXPECT_TRUE(stops_within(rt, third, 10s));
  EXPECT_TRUE(default_ctrl_c_handling());
}

TEST(CtrlCTest, AbortedWaitSetsNothingAndReleasesCtrlC) {
  Runtime rt(2);
  auto [tx, rx] = signals::stop_signal();
  Task task = spawn(rt.executor(), ctrl_c_task(tx, CtrlCListener(rt.executor())));
  task.abort();
  rt.block_on(task.join());
  EXPECT_FALSE(rx.value());
  EXPECT_TRUE(default_ctrl_c_handling());
}

TEST(CtrlCTest, AWaitingTaskEndsWithTheRuntime) {
  signals::StopSignal stop = [] {
    Runtime rt(2);
    return stop_on_ctrl_c(rt.executor());
  }();
  EXPECT_FALSE(stop.value());
  EXPECT_TRUE(default_ctrl_c_handling());
}

}  // namespace
}  // namespace vardune::signals
