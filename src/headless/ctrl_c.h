// Ctrl+C for `vardune start`: the same graceful stop as on the command line, given a clone of
// the run's StopSender so that one Ctrl+C stops every tunnel of the manifest.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/ctrl_c.h"
#include "session/stop.h"

namespace vardune::headless {

/// See cli::ctrl_c_task. The run keeps its own StopSender until all its tunnels have ended.
boost::asio::awaitable<void> ctrl_c_task(session::StopSender stop);
boost::asio::awaitable<void> ctrl_c_task(session::StopSender stop, cli::CtrlCListener listener);

}  // namespace vardune::headless
