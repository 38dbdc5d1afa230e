// `vardune start`: every tunnel of the manifest at once, without dashboard, banner or prompts.
// Each tunnel reports through short lines tagged "[name]"; one Ctrl+C stops them all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"
#include "command/commands.h"
#include "signals/stop.h"
#include "spec/spec.h"
#include "tunnel/events.h"

namespace vardune::headless {

/// The `start` command: checks the settings and the manifest (`--config` or the default one),
/// prints the start line, runs every tunnel until each has ended, and fails with "Not every
/// tunnel came up" when one of them failed (its own error has been printed by then).
boost::asio::awaitable<Status> run(command::Commands::Start start);

/// One tunnel: prepares its local side, runs its session until it ends, prints "failed: ..."
/// when it ended with an error, then waits for `printer` so that every line is out. True when
/// the tunnel ran and ended without error.
boost::asio::awaitable<bool> run_tunnel(spec::TunnelSpec spec, std::string name,
                                        UnboundedSender<tunnel::TunnelEvent> events, signals::StopSignal stop,
                                        Task printer);

/// Prints one tagged line per message of each event until every sender is gone.
boost::asio::awaitable<void> print_events(std::string name, Receiver<tunnel::TunnelEvent> events);

/// The messages an event gives, without the tag: none for Connecting, several for an online
/// tunnel with custom URLs. Text from the relay is escaped; URLs are underlined when colour is on.
std::vector<std::string> event_messages(const tunnel::TunnelEvent& event);

/// "[tag] message\n", the tag bold cyan when colour is on.
std::string tagged_line(std::string_view tag, std::string_view message);

/// Writes tagged_line to standard output in one write, so that lines of different tunnels
/// never mix within a line.
void log_line(std::string_view tag, std::string_view message);

}  // namespace vardune::headless
