// Commands whose machinery is not part of this build yet. Each has exactly one entry point
// here, named after what will replace it, so that wiring the real one in is a one-line change in
// the dispatcher and a deletion here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/result.h"
#include "command/commands.h"

namespace vardune::cli {

/// "`vardune {command}` is not available in this build yet".
Error not_available(std::string_view command);

boost::asio::awaitable<Status> run_start(command::Commands::Start start);

}  // namespace vardune::cli
