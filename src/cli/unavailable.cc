/*
 * Commands missing from this build report one fixed error instead of running.
 */
#include "cli/unavailable.h"

#include <string>

namespace vardune::cli {

namespace asio = boost::asio;

Error not_available(std::string_view command) {
  return Error("`vardune " + std::string(command) + "` is not available in this build yet");
}

// Completes immediately with that error, never suspending.
asio::awaitable<Status> run_start(command::Commands::Start) { co_return not_available("start"); }

}  // namespace vardune::cli
