// The command dispatcher: carries out every subcommand but `gui` (which main runs itself).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "command/commands.h"

namespace vardune::main {

/// Runs the parsed command on the runtime it is awaited on. Its result is the command's: main
/// prints an error and exits with 1, or exits with 0. Arms print only what their command prints.
boost::asio::awaitable<Status> run(command::Cli cli);

}  // namespace vardune::main
