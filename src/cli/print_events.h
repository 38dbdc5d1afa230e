// The plain status lines of a tunnel that runs in the foreground without the dashboard.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/channel.h"
#include "cli/spinner.h"
#include "spec/spec.h"
#include "tunnel/events.h"

namespace vardune::cli {

/// The request line, "GET  200 /index.html 12ms  DE · vpn\n", styled, visitor text escaped.
std::string request_line(const tunnel::RequestLog& request);

/// Prints one line per event until every sender of `events` is gone, with a spinner while the
/// tunnel connects or reconnects and the online block (print_online_banner) for Online and
/// Replaced. Keeps draining after Closed and Ended, so a late update notice still shows.
boost::asio::awaitable<void> print_tunnel_events(Receiver<tunnel::TunnelEvent> events, spec::Shaping shaping,
                                                 std::string target, std::string server, ConsoleIo io);

}  // namespace vardune::cli
