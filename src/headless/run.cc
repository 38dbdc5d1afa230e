/*
 * Runs `vardune start`: it loads the settings and the manifest, then spawns two tasks per tunnel.
 * One is a printer that drains an unbounded event channel into tagged lines. The other is a tunnel
 * task that runs the session and stores its outcome in a shared atomic flag. All tunnel tasks
 * share one stop signal, which a spawned Ctrl+C task can trigger. Each tunnel task drops its event
 * sender before joining its printer, so the printer's channel closes and it can end; run then
 * joins the tunnel tasks and folds their flags into one result.
 */
#include "headless/run.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/overloaded.h"
#include "base/style.h"
#include "config/config.h"
#include "format/format.h"
#include "manifest/manifest.h"
#include "platform/terminal.h"
#include "signals/ctrl_c.h"
#include "tunnel/local.h"
#include "tunnel/session.h"

namespace vardune::headless {

namespace asio = boost::asio;
using tunnel::TunnelEvent;

namespace {

// The URL is escaped before paint adds the underline, so only the URL's own text is escaped.
std::string underlined(std::string_view url) { return style::paint(style::escape_control(url), {.underline = true}); }

// The first line shows either the URL or the share code; with neither, it ends in an empty share
// code. The seven spaces line each custom URL up under the URL after "online ".
std::vector<std::string> online_messages(const tunnel::TunnelInfo& info) {
  std::vector<std::string> lines;
  if (info.url) {
    lines.push_back("online " + underlined(*info.url));
  } else {
    lines.push_back("online, share code " + style::escape_control(info.share_code.value_or("")));
  }
  for (const auto& url : info.custom_urls) lines.push_back("       " + underlined(url));
  if (info.access) lines.push_back("access: " + style::escape_control(*info.access));
  return lines;
}

// For example "GET 200 /index 12ms", followed by two spaces and the visitor when there is one.
std::string request_message(const tunnel::RequestLog& log) {
  std::string line = style::escape_control(log.method) + " " + std::to_string(log.status) + " " +
                     style::escape_control(log.path) + " " + std::to_string(log.duration) + "ms";
  if (auto visitor = format::describe_visitor(log)) line += "  " + style::escape_control(*visitor);
  return line;
}

// Spawned as a task of its own; the run reads the outcome once the task has ended. Plain
// parameters rather than a capturing lambda: a lambda coroutine's captures live in the closure,
// which is gone once spawn has returned.
asio::awaitable<void> tunnel_task(spec::TunnelSpec spec, std::string name,
                                  UnboundedSender<TunnelEvent> events, signals::StopSignal stop, Task printer,
                                  std::shared_ptr<std::atomic<bool>> ok) {
  // The flag starts false, so it stays false if run_tunnel throws before the store.
  const bool result = co_await run_tunnel(std::move(spec), std::move(name), std::move(events), std::move(stop),
                                          std::move(printer));
  ok->store(result);
}

// Only exactly one gives no suffix, so zero tunnels reads "0 tunnels".
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

std::string tagged_line(std::string_view tag, std::string_view message) {
  std::string line = style::paint("[" + style::escape_control(tag) + "]", {.color = style::Color::kCyan, .bold = true});
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

// One write: another tunnel's line can come before or after, never in the middle.
void log_line(std::string_view tag, std::string_view message) {
  platform::write_std(platform::StdStream::kOut, tagged_line(tag, message));
}

std::vector<std::string> event_messages(const TunnelEvent& event) {
  // Connecting maps to an empty vector, so nothing is printed for it; Online and Replaced print
  // the same lines.
  return std::visit(
      Overloaded{
          [](const TunnelEvent::Connecting&) { return std::vector<std::string>{}; },
          [](const TunnelEvent::Online& e) { return online_messages(e.info); },
          [](const TunnelEvent::Replaced& e) { return online_messages(e.info); },
          [](const TunnelEvent::Reconnected&) { return std::vector<std::string>{"reconnected"}; },
          [](const TunnelEvent::Request& e) { return std::vector<std::string>{request_message(e.log)}; },
          [](const TunnelEvent::Connection& e) {
            return std::vector<std::string>{style::escape_control(format::format_connection_line(e.log))};
          },
          [](const TunnelEvent::Access& e) {
            return std::vector<std::string>{"access: " + style::escape_control(e.text)};
          },
          [](const TunnelEvent::Reconnecting& e) {
            // Without an error the loss is reported plainly; with one, e.g. "reconnecting in 5s
            // (timeout)".
            if (!e.error) return std::vector<std::string>{"connection lost, reconnecting"};
            return std::vector<std::string>{"reconnecting in " + std::to_string(e.retry_secs) + "s (" +
                                            style::escape_control(*e.error) + ")"};
          },
          [](const TunnelEvent::UpdateAvailable& e) {
            return std::vector<std::string>{"vardune " + style::escape_control(e.version) +
                                            " is available, run vardune update"};
          },
          [](const TunnelEvent::Closed&) { return std::vector<std::string>{"stopped"}; },
          [](const TunnelEvent::Ended& e) {
            return std::vector<std::string>{"ended: " + style::escape_control(e.reason)};
          },
      },
      event.value);
}

asio::awaitable<void> print_events(std::string name, Receiver<TunnelEvent> events) {
  for (;;) {
    std::optional<TunnelEvent> event = co_await events.recv();
    // An empty result means every sender is gone; the coroutine then returns, which completes the
    // join in run_tunnel.
    if (!event) break;
    for (const auto& message : event_messages(*event)) log_line(name, message);
  }
}

asio::awaitable<bool> run_tunnel(spec::TunnelSpec spec, std::string name, UnboundedSender<TunnelEvent> events,
                                 signals::StopSignal stop, Task printer) {
  // Holds the error of whichever step failed: preparing the local side or the session.
  std::optional<Error> failure;
  {
    // Scoped so that the sender and the signal are gone before the printer is awaited: the
    // printer ends when its channel closes.
    UnboundedSender<TunnelEvent> tx = std::move(events);
    signals::StopSignal signal = std::move(stop);
    Result<tunnel::LocalSide> local = co_await tunnel::prepare_local(std::move(spec));
    if (!local) {
      failure = std::move(local).error();
    } else {
      Status status = co_await tunnel::run_session(local->spec, local->target, std::move(tx), std::move(signal));
      // The local side's server task, when there is one, is aborted once the session has returned,
      // whether or not it succeeded.
      if (local->server_task) local->server_task.abort();
      if (!status) failure = std::move(status).error();
    }
  }
  // The failure is written directly rather than through the channel, which is already closed at
  // this point.
  if (failure) {
    log_line(name, style::paint("failed:", {.color = style::Color::kRed}) + " " +
                       style::escape_control(failure->to_string()));
  }
  co_await printer.join();
  co_return !failure.has_value();
}

asio::awaitable<Status> run(command::Commands::Start start) {
  std::filesystem::path path;
  // An explicit --config path takes precedence; otherwise a failure to find the default manifest
  // ends the command.
  if (start.config) {
    path = *start.config;
  } else {
    Result<std::filesystem::path> found = manifest::path();
    if (!found) co_return std::move(found).error();
    path = std::move(*found);
  }
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::move(settings).error();
  // Only a check that the device can connect at all; every session resolves these again.
  if (auto credentials = config::credentials(*settings); !credentials) co_return std::move(credentials).error();

  Result<std::vector<manifest::Tunnel>> tunnels = manifest::load(path);
  if (!tunnels) co_return std::move(tunnels).error();

  {
    const std::string line = style::mark_ok() + " Starting " + std::to_string(tunnels->size()) + " tunnel" +
                             plural(tunnels->size()) + " from " + style::dim(style::escape_control(path.string())) +
                             "\n";
    platform::write_std(platform::StdStream::kOut, line);
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The run keeps stop_tx while every tunnel gets a copy of run_stop; the spawned Ctrl+C task's
  // handle is discarded, so nothing joins it.
  auto [stop_tx, run_stop] = signals::stop_signal();
  (void)spawn(executor, signals::ctrl_c_task(stop_tx));

  struct Running {
    Task task;
    std::shared_ptr<std::atomic<bool>> ok;
  };
  std::vector<Running> running;
  running.reserve(tunnels->size());
  for (auto& [name, spec] : *tunnels) {
    auto [tx, rx] = unbounded_channel<TunnelEvent>();
    // The printer starts before its tunnel, and its handle goes to the tunnel task, which awaits
    // it last.
    Task printer = spawn(executor, print_events(name, std::move(rx)));
    auto ok = std::make_shared<std::atomic<bool>>(false);
    // The name is passed by value to both tasks, while the spec is moved because only the tunnel
    // uses it.
    Task task = spawn(executor, tunnel_task(std::move(spec), name, std::move(tx), run_stop, printer, ok));
    running.push_back({std::move(task), std::move(ok)});
  }

  bool all_ok = true;
  // Tasks are joined in manifest order and none is skipped, so every tunnel has ended before the
  // result is known.
  for (const auto& r : running) {
    co_await r.task.join();
    // A task that threw or was aborted never stored its outcome, so it counts as failed.
    if (r.task.failure() || !r.ok->load()) all_ok = false;
  }
  // Releases the run's own stop sender only after every tunnel task has ended.
  stop_tx.reset();
  // The individual errors have already been printed by each tunnel, so only this summary is
  // returned.
  if (!all_ok) co_return Error("Not every tunnel came up");
  co_return Status{};
}

}  // namespace vardune::headless
