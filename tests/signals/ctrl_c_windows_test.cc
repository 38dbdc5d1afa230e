#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime.h"
#include "base/sleep.h"
#include "platform/console_events.h"
#include "signals/ctrl_c.h"
#include "support/stops_within.h"

namespace vardune::signals {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testing::stops_within;

// Ctrl+Break reaches whoever listens for Ctrl+C (the closing events take the same path and then
// wait for the process to end); Ctrl+C itself is left to the C runtime, which raises SIGINT.
TEST(ConsoleEventsTest, CtrlBreakStopsLikeCtrlC) {
  Runtime rt(2);
  signals::StopSignal stop = stop_on_ctrl_c(rt.executor());
  EXPECT_FALSE(platform::console_event_as_ctrl_c(CTRL_C_EVENT));
  EXPECT_FALSE(stop.value());
  EXPECT_TRUE(platform::console_event_as_ctrl_c(CTRL_BREAK_EVENT));
  EXPECT_TRUE(stops_within(rt, stop, 10s));
}

}  // namespace
}  // namespace vardune::signals
