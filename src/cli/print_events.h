// The plain status lines of a tunnel that runs in the foreground without the dashboard, and the
// text forms of requests, connections, byte sizes and durations that the other front-ends share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/channel.h"
#include "cli/spinner.h"
#include "tunnel/events.h"
#include "tunnel/spec.h"

namespace vardune::cli {

/// "999 B", "1.0 kB", "1000.0 kB" (999,950: the unit steps up only from an unrounded 1000),
/// "1.5 MB", up to "GB". Decimal steps of 1000.
std::string format_bytes(std::uint64_t bytes);
/// "999ms", "1.0s", "60.0s" (59,999), "1m 0s", "2m 5s".
std::string format_duration(std::uint64_t millis);
/// Country, organisation, then each flag, joined by " · "; absent with none of them. Raw
/// visitor text: escape it before it reaches a terminal.
std::optional<std::string> describe_visitor(const tunnel::RequestLog& request);
/// Country and organisation joined by " · "; absent with neither. Raw, like describe_visitor.
std::optional<std::string> format_connection_origin(const tunnel::ConnectionLog& connection);
/// "TCP   open    203.0.113.7  db  NL · Example Org", or for a closing
/// "TCP   closed  203.0.113.7  1.5 kB in, 200 B out, 3.2s  idle". Raw, like describe_visitor.
std::string format_connection_line(const tunnel::ConnectionLog& connection);

/// The request line, "GET  200 /index.html 12ms  DE · vpn\n", styled, visitor text escaped.
std::string request_line(const tunnel::RequestLog& request);

/// Prints one line per event until every sender of `events` is gone, with a spinner while the
/// tunnel connects or reconnects and the online block (print_online_banner) for Online and
/// Replaced. Keeps draining after Closed and Ended, so a late update notice still shows.
boost::asio::awaitable<void> print_tunnel_events(Receiver<tunnel::TunnelEvent> events, tunnel::Shaping shaping,
                                                 std::string target, std::string server, ConsoleIo io);

}  // namespace vardune::cli
