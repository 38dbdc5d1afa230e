/*
 * Routes the parsed subcommand to its handler. `run` visits the command variant, and each arm
 * returns an awaitable Status that `run` awaits and passes back unchanged. Tunnel commands first
 * build a spec from their arguments, and `run_tunnel` returns a build error without starting
 * anything. Config commands work synchronously and are wrapped in coroutine lambdas, so every arm
 * yields the same awaitable type.
 */
#include "main/dispatch.h"

#include "base/overloaded.h"
#include "cli/login.h"
#include "cli/ls.h"
#include "cli/maintenance.h"
#include "cli/print_connect.h"
#include "cli/tunnel_args.h"
#include "cli/unavailable.h"
#include "config/config.h"
#include "headless/run.h"
#include "main/run_tunnels.h"
#include "platform/terminal.h"

namespace vardune::main {

namespace asio = boost::asio;

namespace {

// Writes the text to standard output exactly as given and adds no line ending of its own.
void print(const std::string& text) {
  platform::write_std(platform::StdStream::kOut, text);
}

// A spec is built completely, and every check passed, before anything is started.
asio::awaitable<Status> run_tunnel(Result<spec::TunnelSpec> spec, bool plain) {
  // A spec that failed to build ends here with its own error, so run_tunnels never loads settings
  // or prepares a local side for it.
  if (!spec) co_return std::move(spec).error();
  co_return co_await run_tunnels(std::move(*spec), plain);
}

Status run_config(const command::ConfigAction& action) {
  // Every arm returns Result<std::string>, so the visit has a single result type. On success, that
  // text is printed unchanged.
  Result<std::string> line = std::visit(
      Overloaded{
          [](const command::ConfigSet& a) { return config::set(a.key, a.value); },
          [](const command::ConfigGet& a) { return config::get(a.key); },
          [](const command::ConfigShow&) { return config::show(); },
      },
      action);
  if (!line) return std::move(line).error();
  print(*line);
  return {};
}

}  // namespace

asio::awaitable<Status> run(command::Cli cli) {
  using C = command::Commands;
  // std::visit needs one return type, so every arm returns asio::awaitable<Status>. The arms take
  // the command by reference and move out of it, which works because `cli` is owned by this
  // coroutine's frame.
  co_return co_await std::visit(
      Overloaded{
          [](C::Login& c) { return cli::run_login(std::move(c)); },
          [](C::Logout&) { return cli::run_logout(); },
          [](C::Http& c) { return run_tunnel(cli::http_spec(c), c.plain); },
          [](C::Serve& c) { return run_tunnel(cli::serve_spec(c), c.plain); },
          [](C::Tcp& c) { return run_tunnel(cli::tcp_spec(c), c.plain); },
          [](C::Connect& c) { return cli::run_connect_command(std::move(c)); },
          [](C::Ls&) { return cli::list_tunnels(); },
          [](C::Start& c) { return headless::run(std::move(c)); },
          [](C::Service& c) { return cli::run_service(c.action); },
          // main runs the desktop window itself; this only keeps the dispatcher total.
          [](C::Gui&) -> asio::awaitable<Status> { co_return cli::not_available("gui"); },
          [](C::Config& c) -> asio::awaitable<Status> { co_return run_config(c.action); },
          [](C::Update&) { return cli::run_update(); },
          [](C::Links& c) { return cli::run_links(c.action); },
      },
      cli.command.value);
}

}  // namespace vardune::main
