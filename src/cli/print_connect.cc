/*
 * Shows the progress of `vardune connect` on the console. run_connect_command builds
 * ConnectOptions from the command and spawns print_connect_events on one end of an unbounded
 * channel. It then runs connect::run_connect with the other end and a Ctrl+C stop signal. It waits
 * for the printer before returning the status. The printer keeps one spinner slot and clears it
 * before each printed line.
 */
#include "cli/print_connect.h"

#include <boost/asio/this_coro.hpp>
#include <variant>

#include "base/overloaded.h"
#include "base/style.h"
#include "base/task.h"
#include "cli/prompt.h"
#include "connect/session.h"
#include "signals/ctrl_c.h"

namespace vardune::cli {

namespace asio = boost::asio;

namespace {

using style::Color;
using style::escape_control;
using style::paint;

}  // namespace

asio::awaitable<void> print_connect_events(Receiver<connect::ConnectEvent> events, ConsoleIo io) {
  using E = connect::ConnectEvent;
  // Shared by all arms: Connecting and Reconnecting start or update it, and every other arm clears
  // it before printing.
  SpinnerSlot spinner;
  while (auto event = co_await events.recv()) {
    std::visit(Overloaded{
                   [&](const E::Connecting&) { spinner_start(spinner, "Connecting to server...", io); },
                   [&](const E::Forwarding& e) {
                     // Clearing first keeps the spinner's line from mixing with the forwarding
                     // lines.
                     spinner_clear(spinner);
                     const std::string local = escape_control(e.local) + ":" + std::to_string(e.port);
                     io.out(style::mark_ok() + " Forwarding " +
                            paint(local, {.color = Color::kCyan, .bold = true}) + " (tcp+udp) to " +
                            paint(escape_control(e.remote), {.color = Color::kGreen, .bold = true}) + "\n");
                     // The forward is reported either way; this only adds a warning that the owner
                     // is offline.
                     if (!e.online) {
                       io.out(style::mark_warn() +
                              " The owner is currently offline, connections will work once it is back\n");
                     }
                     io.out("Press " + style::bold("Ctrl+C") + " to stop.\n");
                   },
                   [&](const E::Reconnecting& e) { spinner_reconnecting(spinner, e.retry_secs, e.error, io); },
                   [&](const E::Reconnected&) {
                     spinner_clear(spinner);
                     io.out(style::mark_ok() + " Reconnected\n");
                   },
                   [&](const E::Stopped&) {
                     spinner_clear(spinner);
                     io.out("\n" + style::mark_ok() + " Stopped\n");
                   },
                   [&](const E::Disconnected& e) {
                     spinner_clear(spinner);
                     io.out(style::mark_ok() + " Disconnected: " + style::dim(escape_control(e.reason)) + "\n");
                   },
               },
               event->value);
  }
  // Clears a spinner left running when the channel ends during a connect or reconnect.
  spinner_clear(spinner);
}

asio::awaitable<Status> run_connect_command(command::Commands::Connect command) {
  connect::ConnectOptions options;
  options.link = std::move(command.target);
  options.bind = std::move(command.bind);
  options.server = std::move(command.server);
  options.port = command.port;
  options.port_in_use = ask_other_port(command.port.has_value());
  const auto executor = co_await asio::this_coro::executor;
  auto channel = unbounded_channel<connect::ConnectEvent>();
  signals::StopSignal stop = signals::stop_on_ctrl_c(executor);
  // Spawned before run_connect so the first Connecting event shows as it arrives; joined
  // afterwards so every line is out before the status is returned.
  Task printer = spawn(executor, print_connect_events(std::move(channel.second), process_console_io()));
  Status result =
      co_await connect::run_connect(std::move(options), std::move(channel.first), std::move(stop));
  co_await printer.join();
  co_return result;
}

}  // namespace vardune::cli
