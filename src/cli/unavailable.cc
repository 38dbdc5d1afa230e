#include "cli/unavailable.h"

#include <string>

namespace vardune::cli {

namespace asio = boost::asio;

Error not_available(std::string_view command) {
  return Error("`vardune " + std::string(command) + "` is not available in this build yet");
}

asio::awaitable<Status> run_start(Commands::Start) { co_return not_available("start"); }

asio::awaitable<Status> run_service(ServiceAction action) {
  co_return not_available(action == ServiceAction::kInstall ? "service install" : "service uninstall");
}

asio::awaitable<Status> run_update() { co_return not_available("update"); }

asio::awaitable<Status> run_links(LinksAction action) {
  co_return not_available(action == LinksAction::kRegister ? "links register" : "links forget");
}

}  // namespace vardune::cli
