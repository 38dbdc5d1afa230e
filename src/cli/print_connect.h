// The console side of `vardune connect`: the lines of a joined share, and the command that joins
// it with them and with Ctrl+C.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/result.h"
#include "cli/spinner.h"
#include "command/commands.h"
#include "connect/events.h"

namespace vardune::cli {

/// Prints a joined share's progress until every sender of `events` is gone: a spinner while it
/// connects or reconnects, the forwarding lines once the local port is bound, and its end.
boost::asio::awaitable<void> print_connect_events(Receiver<connect::ConnectEvent> events, ConsoleIo io);

/// `vardune connect`: joins the share with its printer until the share ends or Ctrl+C stops it.
/// A taken port is offered another one, unless `--port` named it. The joiner's error is the
/// result, returned once the printer is done.
boost::asio::awaitable<Status> run_connect_command(command::Commands::Connect command);

}  // namespace vardune::cli
