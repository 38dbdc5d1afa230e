#include "tunnel/local.h"

#include <variant>

#include "tunnel/target.h"

namespace vardune::tunnel {

namespace asio = boost::asio;

namespace {

// ---------------------------------------------------------------------------------------------
// Local servers for folder and route targets. The static file server and the router come with
// their own module; until they are wired in here, these targets are refused with a clear error.
// ---------------------------------------------------------------------------------------------

struct Served {
  TargetAddr target;
  Task task;
};

asio::awaitable<Result<Served>> serve_folder(const Folder& folder) {
  co_return Error("Serving the folder \"" + folder.path + "\" is not available in this build");
}

asio::awaitable<Result<Served>> serve_routes(const Routes& routes) {
  (void)routes;
  co_return Error("Routes are not available in this build");
}

}  // namespace

asio::awaitable<Result<LocalSide>> prepare_local(TunnelSpec spec) {
  LocalSide side;
  side.display = target_text(spec.target);
  if (const auto* address = std::get_if<TargetAddr>(&spec.target)) {
    side.target = *address;
  } else {
    Result<Served> served = Error("unreachable");
    if (const auto* folder = std::get_if<Folder>(&spec.target)) {
      if (spec.kind == "tcp") co_return Error("`vardune tcp` needs a port or host:port, not a directory");
      served = co_await serve_folder(*folder);
    } else {
      served = co_await serve_routes(std::get<Routes>(spec.target));
    }
    if (!served) co_return std::move(served).error();
    side.target = served->target;
    side.server_task = std::move(served->task);
  }
  spec.target = side.target;
  side.spec = std::move(spec);
  co_return side;
}

}  // namespace vardune::tunnel
