#include "cli/run_tunnels.h"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>

#include "base/task.h"
#include "cli/ctrl_c.h"
#include "cli/print_events.h"
#include "config/config.h"
#include "platform/terminal.h"
#include "tunnel/local.h"
#include "tunnel/session.h"

namespace vardune::cli {

namespace asio = boost::asio;

namespace {

// The newer release tag, if any. This build has no release check, so there never is one; the
// check, once it exists, is called here and nowhere else in the runner.
asio::awaitable<std::optional<std::string>> newer_release() { co_return std::nullopt; }

}  // namespace

asio::awaitable<void> post_update_check(UnboundedSender<tunnel::TunnelEvent> events) {
  if (auto version = co_await newer_release()) {
    // A front-end that has already gone simply misses the notice.
    events.send(tunnel::TunnelEvent::UpdateAvailable{std::move(*version)});
  }
}

asio::awaitable<Status> run_tunnels(tunnel::TunnelSpec spec, bool plain) {
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::move(settings).error();
  Result<config::Credentials> credentials = config::credentials(*settings);
  if (!credentials) co_return std::move(credentials).error();
  Result<tunnel::LocalSide> local = co_await tunnel::prepare_local(std::move(spec));
  if (!local) co_return std::move(local).error();

  const auto executor = co_await asio::this_coro::executor;
  // No structured bindings in a coroutine frame: g++ 12 mishandles them.
  auto channel = unbounded_channel<tunnel::TunnelEvent>();
  Task update_check = spawn(executor, post_update_check(channel.first));

  if (!plain && platform::is_terminal(platform::StdStream::kOut)) {
    // The full-screen dashboard belongs here. Until it exists, an interactive terminal gets the
    // plain lines as well.
  }

  session::StopSignal stop = stop_on_ctrl_c(executor);
  Task printer = spawn(executor, print_tunnel_events(std::move(channel.second), local->spec.shape, local->display,
                                                     credentials->server, process_console_io()));
  Status result = co_await tunnel::run_session(local->spec, local->target, std::move(channel.first), std::move(stop));
  // The printer ends once every sender is gone, so its last line is out before the result.
  co_await printer.join();

  update_check.abort();
  local->server_task.abort();
  co_return result;
}

}  // namespace vardune::cli
