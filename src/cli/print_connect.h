// The console side of `vardune connect`: the lines of a joined share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "cli/spinner.h"
#include "connect/events.h"

namespace vardune::cli {

/// Prints a joined share's progress until every sender of `events` is gone: a spinner while it
/// connects or reconnects, the forwarding lines once the local port is bound, and its end.
boost::asio::awaitable<void> print_connect_events(Receiver<connect::ConnectEvent> events, ConsoleIo io);

}  // namespace vardune::cli
