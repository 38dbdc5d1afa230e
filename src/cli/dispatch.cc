/*
 * Dispatches a parsed command line to the coroutine that runs its command. std::visit applies an
 * overload set with one lambda per command alternative. Each lambda yields an awaitable<Status>,
 * and run awaits the chosen one and returns its status. Commands not handled here answer through
 * not_available.
 */
#include "cli/dispatch.h"

#include "cli/unavailable.h"

namespace vardune::cli {

namespace asio = boost::asio;

namespace {

// Merges the lambdas' call operators into one visitor, so std::visit picks the arm by the
// alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

asio::awaitable<Status> run(Cli cli) {
  using C = Commands;
  // Every arm must return the same awaitable<Status> type, which is why the not_available arms are
  // coroutines with an explicit return type.
  co_return co_await std::visit(
      Overloaded{
          [](C::Login& c) { return run_login(std::move(c)); },
          [](C::Logout&) { return run_logout(); },
          [](C::Http&) -> asio::awaitable<Status> { co_return not_available("http"); },
          [](C::Serve&) -> asio::awaitable<Status> { co_return not_available("serve"); },
          [](C::Tcp&) -> asio::awaitable<Status> { co_return not_available("tcp"); },
          [](C::Connect& c) { return run_connect_command(std::move(c)); },
          [](C::Ls&) { return run_list_tunnels(); },
          [](C::Start& c) { return run_start(std::move(c)); },
          [](C::Service& c) { return run_service(c.action); },
          // main runs the desktop window itself; this only keeps the dispatcher total.
          [](C::Gui&) -> asio::awaitable<Status> { co_return not_available("gui"); },
          [](C::Config&) -> asio::awaitable<Status> { co_return not_available("config"); },
          [](C::Update&) { return run_update(); },
          [](C::Links& c) { return run_links(c.action); },
      },
      cli.command.value);
}

}  // namespace vardune::cli
