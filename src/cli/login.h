// `vardune login` and `vardune logout`: linking by API key, by invite link or by approval in a
// browser, and the printer that follows the browser way on the console.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "auth/device_login.h"
#include "auth/link.h"
#include "base/channel.h"
#include "base/result.h"
#include "command/commands.h"

namespace vardune::cli {

/// The `login` arm: with --token the key way (server from --server, else the resolved one, else
/// "Pass --server <url> along with the key"); with a link the invite way; otherwise the browser
/// way with the server from --server, or asking which server first.
boost::asio::awaitable<Status> run_login(command::Commands::Login login);

/// The `logout` arm.
boost::asio::awaitable<Status> run_logout();

/// The two lines printed after a key or invite link.
std::string linked_lines(const auth::LinkResult& result);

/// Where the device-link printer writes and how it opens the approval page; the process's own
/// by default, a recorder in tests.
struct LinkPrinterIo {
  std::function<void(const std::string&)> print;
  std::function<Status(const std::string&)> open_browser;
  /// Shows "Waiting for approval..." until `stop_spinner`; both may be empty.
  std::function<void(const std::string&)> start_spinner;
  std::function<void()> stop_spinner;
};
LinkPrinterIo process_link_printer_io();

/// Turns the login's events into console lines until the channel ends.
boost::asio::awaitable<void> print_link_events(Receiver<auth::LoginEvent> events, LinkPrinterIo io);

}  // namespace vardune::cli
