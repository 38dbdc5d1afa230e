// The full-screen dashboard of a foreground tunnel: takes the terminal over, draws the App after
// every event, key and 200 ms tick, and gives the terminal back when the run's events end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/result.h"
#include "session/stop.h"
#include "tunnel/events.h"

namespace vardune::tui {

/// Runs the dashboard on a thread of its own (no runtime worker ever waits on the terminal) and
/// completes when every sender of `events` is gone: with the reason of the last Ended event, if
/// any, or with an error when the terminal could not be set up ("failed to initialize terminal")
/// or a draw failed. The quit keys (q, Ctrl+C) set `stop`; the caller must still end the session.
boost::asio::awaitable<Result<std::optional<std::string>>> run_dashboard(
    std::string server, std::string account, std::string target, std::optional<std::string> shaping, bool is_tcp,
    Receiver<tunnel::TunnelEvent> events, session::StopSender stop);

}  // namespace vardune::tui
