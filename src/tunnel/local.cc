#include "tunnel/local.h"

#include <variant>

#include "router/router.h"
#include "serve/server.h"
#include "spec/target.h"

namespace vardune::tunnel {

namespace asio = boost::asio;

namespace {

// Local servers for folder and route targets: the static file server and the router, each on
// 127.0.0.1 with a port of the system's choice.

struct Served {
  spec::TargetAddr target;
  Task task;
};

asio::awaitable<Result<Served>> serve_folder(const spec::Folder& folder) {
  auto started = co_await serve::start(folder.path);
  if (!started) co_return std::move(started).error();
  // The server's task is taken out of its guard and returned with the loopback port; TLS is off
  // for the local hop.
  co_return Served{spec::TargetAddr{"127.0.0.1", started->port, false}, started->guard.release()};
}

asio::awaitable<Result<Served>> serve_routes(const spec::Routes& routes) {
  auto started = co_await router::start(routes.list);
  if (!started) co_return std::move(started).error();
  co_return Served{spec::TargetAddr{"127.0.0.1", started->port, false}, started->guard.release()};
}

}  // namespace

asio::awaitable<Result<LocalSide>> prepare_local(spec::TunnelSpec spec) {
  LocalSide side;
  // The display text is taken before the target is replaced, so it shows what the user gave, not
  // the loopback port.
  side.display = spec::target_text(spec.target);
  if (const auto* address = std::get_if<spec::TargetAddr>(&spec.target)) {
    side.target = *address;
  } else {
    // Both branches below assign served; this error only gives the Result a starting value.
    Result<Served> served = Error("unreachable");
    if (const auto* folder = std::get_if<spec::Folder>(&spec.target)) {
      // A folder under kind "tcp" is refused before any server is started.
      if (spec.kind == "tcp") co_return Error("`vardune tcp` needs a port or host:port, not a directory");
      served = co_await serve_folder(*folder);
    } else {
      served = co_await serve_routes(std::get<spec::Routes>(spec.target));
    }
    if (!served) co_return std::move(served).error();
    side.target = served->target;
    side.server_task = std::move(served->task);
  }
  // The spec handed on names the prepared address, so the session only ever sees a plain address
  // target.
  spec.target = side.target;
  side.spec = std::move(spec);
  co_return side;
}

}  // namespace vardune::tunnel
