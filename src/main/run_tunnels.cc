#include "main/run_tunnels.h"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>

#include "api/api.h"
#include "base/style.h"
#include "base/task.h"
#include "cli/print_events.h"
#include "config/config.h"
#include "platform/terminal.h"
#include "signals/ctrl_c.h"
#include "signals/stop.h"
#include "shape/spec.h"
#include "tui/dashboard.h"
#include "tunnel/local.h"
#include "tunnel/session.h"
#include "update/update.h"

namespace vardune::main {

namespace asio = boost::asio;

namespace {

std::string account_label(const api::Me& me) {
  if (!me.guest) return me.username;
  return *me.guest + " (guest of " + me.username + ")";
}

// What the dashboard task leaves for the runner; empty when the task never completed.
using DashboardResult = std::optional<Result<std::optional<std::string>>>;

// Sets the stop signal when the dashboard is gone, however it went.
struct StopWhenGone {
  signals::StopSender stop;
  ~StopWhenGone() { stop.set(); }
};

asio::awaitable<void> dashboard_task(std::string server, std::string account, std::string target,
                                     std::optional<std::string> shaping, bool is_tcp,
                                     Receiver<tunnel::TunnelEvent> events, signals::StopSender stop,
                                     std::shared_ptr<DashboardResult> out) {
  // A dashboard that ends while the session still runs has failed: stop the session rather
  // than leave it running with nobody watching. After a normal end the session is already over
  // and setting the signal changes nothing.
  StopWhenGone guard{stop};
  *out = co_await tui::run_dashboard(std::move(server), std::move(account), std::move(target), std::move(shaping),
                                     is_tcp, std::move(events), std::move(stop));
}

// The full-screen path: the account for the Account row, the dashboard as the front-end, and
// the closing line once the terminal is given back.
asio::awaitable<Status> run_with_dashboard(const config::Config& settings, const config::Credentials& credentials,
                                           const tunnel::LocalSide& local, const Task& update_check,
                                           UnboundedSender<tunnel::TunnelEvent> events_tx,
                                           Receiver<tunnel::TunnelEvent> events_rx) {
  Result<api::ApiClient> client =
      api::ApiClient::create(credentials.server, credentials.token, settings.accept_invalid_certs);
  if (!client) co_return std::move(client).error();
  Result<api::Me> me = co_await api::whoami(*client);
  if (!me) co_return std::move(me).error();

  const auto executor = co_await asio::this_coro::executor;
  auto stop = signals::stop_signal();
  // A signal stops the session as the quit key does. Listening starts before the dashboard takes
  // the terminal, which then leaves these signals to us.
  signals::CtrlCListener signals(executor);
  Task on_signal = spawn(executor, ctrl_c_task(stop.first, std::move(signals)));
  auto outcome = std::make_shared<DashboardResult>();
  Task dashboard = spawn(executor, dashboard_task(credentials.server, account_label(*me), local.display,
                                                  shape::describe(local.spec.shape), local.spec.kind == "tcp",
                                                  std::move(events_rx), std::move(stop.first), outcome));
  Status result = co_await tunnel::run_session(local.spec, local.target, std::move(events_tx), std::move(stop.second));
  // A release check still in flight must not hold the dashboard open after the tunnel ended.
  update_check.abort();
  co_await dashboard.join();
  on_signal.abort();
  co_await on_signal.join();

  if (!*outcome) {
    Error failure("The dashboard stopped unexpectedly");
    if (auto failed = dashboard.failure()) {
      try {
        std::rethrow_exception(failed);
      } catch (const std::exception& e) {
        failure = Error(e.what()).context("The dashboard stopped unexpectedly");
      } catch (...) {
      }
    }
    co_return failure;
  }
  if (!**outcome) co_return std::move(**outcome).error();
  const std::optional<std::string>& reason = ***outcome;
  const cli::ConsoleIo io = cli::process_console_io();
  if (reason) {
    io.out(style::mark_warn() + " Tunnel ended: " + style::dim(style::escape_control(*reason)) + "\n");
  } else {
    io.out(style::mark_ok() + " Tunnel closed\n");
  }
  co_return result;
}

}  // namespace

asio::awaitable<void> post_update_check(UnboundedSender<tunnel::TunnelEvent> events) {
  if (auto version = co_await update::check()) {
    // A front-end that has already gone simply misses the notice.
    events.send(tunnel::TunnelEvent::UpdateAvailable{std::move(*version)});
  }
}

asio::awaitable<Status> run_tunnels(spec::TunnelSpec spec, bool plain) {
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::move(settings).error();
  Result<config::Credentials> credentials = config::credentials(*settings);
  if (!credentials) co_return std::move(credentials).error();
  Result<tunnel::LocalSide> local = co_await tunnel::prepare_local(std::move(spec));
  if (!local) co_return std::move(local).error();

  const auto executor = co_await asio::this_coro::executor;
  auto channel = unbounded_channel<tunnel::TunnelEvent>();
  Task update_check = spawn(executor, post_update_check(channel.first));

  Status result;
  if (!plain && platform::is_terminal(platform::StdStream::kOut)) {
    result = co_await run_with_dashboard(*settings, *credentials, *local, update_check, std::move(channel.first),
                                         std::move(channel.second));
  } else {
    signals::StopSignal stop = signals::stop_on_ctrl_c(executor);
    Task printer = spawn(executor, cli::print_tunnel_events(std::move(channel.second), local->spec.shape, local->display,
                                                       credentials->server, cli::process_console_io()));
    result = co_await tunnel::run_session(local->spec, local->target, std::move(channel.first), std::move(stop));
    // The printer ends once every sender is gone, so its last line is out before the result; a
    // release check still in flight gives its sender up now rather than hold the printer open.
    update_check.abort();
    co_await printer.join();
  }

  update_check.abort();
  local->server_task.abort();
  co_return result;
}

}  // namespace vardune::main
