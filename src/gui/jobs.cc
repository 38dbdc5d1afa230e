/*
 * Runs each background job of the desktop as a coroutine on the async runtime and turns its
 * outcome into GuiMsg values for the window. TaskSpawner::start uses std::visit to pick the
 * coroutine for the Job's alternative. It hands that coroutine the Reporter and, where the job
 * needs outside services or intervals, the shared JobOptions, then spawns it on the spawner's
 * executor. Every job reports only through Reporter::report. The looping jobs (target probe, port
 * scan, settings watch) end when a sleep_for returns false. The forwarders end when their channel
 * yields nothing.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <optional>
#include <system_error>

#include "api/api.h"
#include "api/client.h"
#include "auth/link.h"
#include "base/sleep.h"
#include "base/task.h"
#include "config/config.h"
#include "gui/error_text.h"
#include "gui/pages/link_failure.h"
#include "gui/task_spawner.h"
#include "tcp/connect_target.h"
#include "tunnel/local.h"

namespace vardune::gui {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The send's outcome is discarded, so a message to a window that is gone costs nothing. The
// repaint comes after the send, so the frame it asks for finds the message already queued.
void Reporter::report(GuiMsg msg) {
  (void)results.send(std::move(msg));
  notify_repaint(repaint);
}

// Options sit behind a shared pointer to const, and the jobs take copies of it by value. Each
// coroutine therefore keeps the options alive for as long as it runs, even if the spawner goes
// first.
TaskSpawner::TaskSpawner(asio::any_io_executor executor, JobOptions options)
    : executor_(std::move(executor)), options_(std::make_shared<const JobOptions>(std::move(options))) {}

// The Task is discarded, so a caller of spawn gets no handle to wait on or to abort the job.
void TaskSpawner::spawn(Job job, Reporter out) { (void)start(std::move(job), std::move(out)); }

Task TaskSpawner::start(Job job, Reporter out) {
  // For each alternative, only the matching if constexpr branch is kept in that instantiation of
  // the lambda. A new Job alternative therefore needs a line of its own here. Only one branch
  // runs, so moving `out` inside each branch is sound.
  auto work = std::visit(
      [&](auto& j) -> asio::awaitable<void> {
        using J = std::decay_t<decltype(j)>;
        using namespace gui_task;
        if constexpr (std::is_same_v<J, job::ServerInfo>) return server_info(std::move(j), std::move(out));
        if constexpr (std::is_same_v<J, job::Whoami>) return whoami(std::move(j), std::move(out));
        if constexpr (std::is_same_v<J, job::LinkWithKey>) return link_with_key(std::move(j), std::move(out));
        if constexpr (std::is_same_v<J, job::JoinInvite>) return join_invite(std::move(j), std::move(out));
        // A device login is given only the poll interval, not the whole options.
        if constexpr (std::is_same_v<J, job::DeviceLogin>)
          return device_login(std::move(j), std::move(out), options_->login_poll);
        // CheckUpdate carries no data, so only the reporter and the options are passed.
        if constexpr (std::is_same_v<J, job::CheckUpdate>) return check_update(std::move(out), options_);
        if constexpr (std::is_same_v<J, job::InstallUpdate>) return install_update(std::move(j), std::move(out), options_);
        if constexpr (std::is_same_v<J, job::PickFolder>) return pick_folder(std::move(j), std::move(out), options_);
        if constexpr (std::is_same_v<J, job::RunTunnel>) return run_tunnel(std::move(j), std::move(out), options_);
        if constexpr (std::is_same_v<J, job::JoinShare>) return join_share(std::move(j), std::move(out), options_);
        if constexpr (std::is_same_v<J, job::ForwardTunnelEvents>)
          return forward_tunnel_events(std::move(j), std::move(out));
        if constexpr (std::is_same_v<J, job::ForwardShareEvents>) return forward_share_events(std::move(j), std::move(out));
        if constexpr (std::is_same_v<J, job::ForwardLoginEvents>) return forward_login_events(std::move(j), std::move(out));
        if constexpr (std::is_same_v<J, job::PortScanTimer>) return port_scan_timer(std::move(j), std::move(out), options_);
        if constexpr (std::is_same_v<J, job::WatchSettings>) return watch_settings(std::move(out), options_);
      },
      job);
  // An asio awaitable does not start when it is created; the job begins running only once it is
  // spawned here.
  return vardune::spawn(executor_, std::move(work));
}

namespace gui_task {

// Every path reports exactly one GuiMsg::ServerInfo that echoes the server. A failure to build the
// client or a failed request puts failure text where the info would be.
asio::awaitable<void> server_info(job::ServerInfo job, Reporter out) {
  auto client = api::ApiClient::create(job.server, std::nullopt, job.accept_invalid_certs);
  if (!client) {
    out.report(GuiMsg::ServerInfo{link_failure_text(client.error()), std::move(job.server)});
    co_return;
  }
  auto info = co_await api::server_info(*client);
  if (info) {
    out.report(GuiMsg::ServerInfo{std::move(*info), std::move(job.server)});
  } else {
    out.report(GuiMsg::ServerInfo{link_failure_text(info.error()), std::move(job.server)});
  }
}

// Any failure, whether there is no client or no answer, reports an empty account rather than an
// error. The window cannot tell those cases apart from this message.
asio::awaitable<void> whoami(job::Whoami job, Reporter out) {
  std::optional<api::Me> me;
  if (auto client = api::ApiClient::create(job.server, std::move(job.token), job.accept_invalid_certs)) {
    if (auto answer = co_await api::whoami(*client)) me = std::move(*answer);
  }
  out.report(GuiMsg::Account{std::move(me), std::move(job.server)});
}

namespace {

// A successful link can still report ok as false when auth::linked_message decides so. Only a
// failed Result goes through link_failure_text.
void report_linked(const Result<auth::LinkResult>& result, Reporter& out) {
  if (!result) {
    out.report(GuiMsg::Linked{.ok = false, .text = link_failure_text(result.error())});
    return;
  }
  auto message = auth::linked_message(result);
  out.report(GuiMsg::Linked{.ok = message.ok, .text = std::move(message.text)});
}

}  // namespace

asio::awaitable<void> link_with_key(job::LinkWithKey job, Reporter out) {
  auto linked = co_await auth::link_with_key(std::move(job.server), std::move(job.key), job.accept_invalid_certs);
  report_linked(linked, out);
}

asio::awaitable<void> join_invite(job::JoinInvite job, Reporter out) {
  auto linked = co_await auth::link_with_invite(std::move(job.invite), job.accept_invalid_certs);
  report_linked(linked, out);
}

// Only a failure is reported from here. The login's progress travels on the events channel, which
// a ForwardLoginEvents job turns into GuiMsg::Login.
asio::awaitable<void> device_login(job::DeviceLogin job, Reporter out, std::chrono::milliseconds poll) {
  auto status = co_await auth::device_login(std::move(job.server), job.accept_invalid_certs, std::move(job.events),
                                            std::move(job.stop), poll);
  if (!status) out.report(GuiMsg::LoginFailed{link_failure_text(status.error())});
}

// On failure, the message carries the error's to_string and no version. On success, it carries
// whatever optional the check gave, and an empty one means nothing newer.
asio::awaitable<void> check_update(Reporter out, std::shared_ptr<const JobOptions> options) {
  auto newer = co_await options->check_update();
  if (!newer) {
    out.report(GuiMsg::UpdateChecked{std::nullopt, newer.error().to_string()});
  } else {
    out.report(GuiMsg::UpdateChecked{std::move(*newer), std::nullopt});
  }
}

asio::awaitable<void> install_update(job::InstallUpdate job, Reporter out, std::shared_ptr<const JobOptions> options) {
  auto status = co_await options->install_update(std::move(job.tag));
  // An empty optional means the install succeeded. Otherwise the message carries error_text of the
  // failure.
  out.report(GuiMsg::UpdateInstalled{status ? std::nullopt : std::optional(error_text(status.error()))});
}

asio::awaitable<void> pick_folder(job::PickFolder job, Reporter out, std::shared_ptr<const JobOptions> options) {
  GuiMsg::Folder answer;
  // Named first: a capturing closure in the co_await's expression is destroyed twice (docs/coroutines.md).
  auto pick = [options, start = std::move(job.start)] { return options->pick_folder(start); };
  // The catch covers exceptions thrown by the picker or by run_blocking.
  try {
    auto picked = co_await run_blocking(std::move(pick));
    if (picked) {
      answer.path = std::move(*picked);
    } else {
      answer.error = picked.error().to_string();
    }
  } catch (const std::exception&) {
    // The form must still leave its waiting state, and say why nothing opened.
    answer.error = "The folder picker could not be shown";
  }
  // Reported on every path, including the exception.
  out.report(std::move(answer));
}

// An address containing ':' is taken as IPv6 and bracketed so the port stays readable. Host "::1"
// with port 8080 gives "Nothing is listening on [::1]:8080 yet", while "localhost" gives
// "localhost:8080".
std::string not_listening_text(const std::string& host, std::uint16_t port) {
  const std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "Nothing is listening on " + where + ":" + std::to_string(port) + " yet";
}

// Keeps trying the local target until one connection succeeds. A success reports a Probe with no
// error and ends. Every failed round, including one where resolving fails, reports the
// not-listening text again and waits probe_interval before the next try.
asio::awaitable<void> probe_target(std::uint64_t id, std::string host, std::uint16_t port, Reporter out,
                                   std::shared_ptr<const JobOptions> options) {
  const spec::TargetAddr target{.host = host, .port = port, .tls = false};
  for (;;) {
    bool reachable = false;
    if (auto addresses = co_await vardune::tcp::resolve_target(target)) {
      // The awaitable || runs the connect and the timeout together and cancels whichever is still
      // pending when the other completes. Index 0 of the resulting variant means the connect
      // finished first.
      auto raced = co_await (vardune::tcp::connect_target(*addresses) || sleep_for(options->probe_timeout));
      // The socket closes as the result goes out of scope.
      reachable = raced.index() == 0 && std::get<0>(raced).ok();
    }
    if (reachable) {
      out.report(GuiMsg::Probe{.id = id, .error = std::nullopt});
      co_return;
    }
    out.report(GuiMsg::Probe{.id = id, .error = not_listening_text(host, port)});
    if (!co_await sleep_for(options->probe_interval)) co_return;
  }
}

asio::awaitable<void> run_tunnel(job::RunTunnel job, Reporter out, std::shared_ptr<const JobOptions> options) {
  auto local = co_await tunnel::prepare_local(std::move(job.spec));
  if (!local) {
    // Let the event forwarder end at once: nothing will ever be sent.
    job.events.reset();
    { auto dropped = std::move(job.stop); }
    out.report(GuiMsg::TunnelFailed{.id = job.id, .error = error_text(local.error())});
    co_return;
  }
  // Reported before the probe and the session start, so the window learns the local target first.
  out.report(GuiMsg::TunnelPrepared{.id = job.id, .target = local->display});
  ScopedTask probe;
  // Folder tunnels get no probe. For HTTP and TCP tunnels, the probe runs beside the session on
  // the same executor and reports with its own copy of the Reporter.
  if (job.kind != TunnelKind::kFolder) {
    const auto executor = co_await asio::this_coro::executor;
    probe = ScopedTask(vardune::spawn(executor, probe_target(job.id, local->target.host, local->target.port, out, options)));
  }
  auto status = co_await tunnel::run_session(local->spec, local->target, std::move(job.events), std::move(job.stop),
                                             options->session);
  // Once the session has returned, the probe and the local server task are aborted. A session that
  // returns success reports nothing from here.
  probe.get().abort();
  local->server_task.abort();
  if (!status) out.report(GuiMsg::TunnelFailed{.id = job.id, .error = error_text(status.error())});
}

// A successful join reports nothing from here. A failure reports its text and, when the error is a
// PortInUse, the port it names, so the window can tell a taken port from other failures.
asio::awaitable<void> join_share(job::JoinShare job, Reporter out, std::shared_ptr<const JobOptions> options) {
  connect::ConnectOptions connect{
      .link = std::move(job.link), .bind = std::move(job.bind), .server = std::move(job.server), .port = job.port};
  auto status = co_await connect::run_connect(std::move(connect), std::move(job.events), std::move(job.stop),
                                              options->connect);
  if (status) co_return;
  const auto taken = connect::PortInUse::from(status.error());
  out.report(GuiMsg::ShareFailed{.id = job.id,
                                 .error = error_text(status.error()),
                                 .port_in_use = taken ? std::optional(taken->port) : std::nullopt});
}

asio::awaitable<void> port_scan_timer(job::PortScanTimer job, Reporter out, std::shared_ptr<const JobOptions> options) {
  // A scan that finds what the last report said changes nothing on screen: it is not reported,
  // so that it costs the window no frame.
  std::optional<std::vector<ListeningPort>> reported;
  for (;;) {
    // `enabled` is read at the top of each cycle. A disabled cycle skips the scan but still
    // sleeps, so turning it on takes effect within one scan_interval.
    if (job.enabled->load()) {
      auto scan = [options] { return options->scan(); };
      try {
        auto ports = co_await run_blocking(std::move(scan));
        // `reported` starts empty, so the first scan is always reported, even an empty list. It is
        // not cleared while disabled, so after re-enabling, an unchanged list is not reported
        // again.
        if (ports != reported) {
          reported = ports;
          out.report(GuiMsg::Ports{std::move(ports)});
        }
      } catch (const std::exception&) {
        // A scan that ended abnormally reports nothing; the next cycle tries again.
      }
    }
    // A false result from sleep_for is the only way this loop ends.
    if (!co_await sleep_for(options->scan_interval)) co_return;
  }
}

namespace {

// What tells one version of config.json from the next without reading it: a save replaces the
// file, so its modification time moves (and mostly its size). Nothing when there is no file.
struct SettingsStamp {
  // The defaulted == compares both fields, so a save that keeps the size but moves the time still
  // counts as a change.
  std::filesystem::file_time_type written;
  std::uintmax_t size = 0;
  bool operator==(const SettingsStamp&) const = default;
};

// A missing path, time or size all give nullopt, the same as no file. A file that disappears
// therefore also counts as a change and triggers a load.
std::optional<SettingsStamp> settings_stamp() {
  auto file = config::path();
  if (!file) return std::nullopt;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(*file, ec);
  if (ec) return std::nullopt;
  const auto size = std::filesystem::file_size(*file, ec);
  if (ec) return std::nullopt;
  return SettingsStamp{written, size};
}

}  // namespace

asio::awaitable<void> watch_settings(Reporter out, std::shared_ptr<const JobOptions> options) {
  // `looked` is needed because `seen` starts as nullopt. Without it, a first look that finds no
  // file would compare equal and never report.
  bool looked = false;
  std::optional<SettingsStamp> seen;
  for (;;) {
    std::optional<SettingsStamp> stamp = settings_stamp();
    if (!looked || stamp != seen) {
      looked = true;
      // `seen` moves even when the load below fails, so an unreadable file is not read again until
      // its stamp changes.
      seen = stamp;
      // A file that does not read (a hand edit half done) is skipped; its next save shows.
      if (auto settings = config::load()) out.report(GuiMsg::Settings{std::move(*settings)});
    }
    if (!co_await sleep_for(options->settings_interval)) co_return;
  }
}

namespace {

// `events` and `out` are references into the calling coroutine's frame, which outlives this await.
// Each event is wrapped and reported in the order it arrives, until recv yields nothing.
template <class Event, class Wrap>
asio::awaitable<void> forward(Receiver<Event>& events, Reporter& out, Wrap wrap) {
  while (auto event = co_await events.recv()) out.report(wrap(std::move(*event)));
}

}  // namespace

asio::awaitable<void> forward_tunnel_events(job::ForwardTunnelEvents job, Reporter out) {
  // The tunnel's id tags each event, so the window can route it to the right tunnel.
  auto wrap = [id = job.id](tunnel::TunnelEvent e) { return GuiMsg::Tunnel{id, std::move(e)}; };
  co_await forward(job.events, out, wrap);
}

asio::awaitable<void> forward_share_events(job::ForwardShareEvents job, Reporter out) {
  auto wrap = [id = job.id](connect::ConnectEvent e) { return GuiMsg::Share{id, std::move(e)}; };
  co_await forward(job.events, out, wrap);
}

asio::awaitable<void> forward_login_events(job::ForwardLoginEvents job, Reporter out) {
  auto wrap = [](auth::LoginEvent e) { return GuiMsg::Login{std::move(e)}; };
  co_await forward(job.events, out, wrap);
}

}  // namespace gui_task

}  // namespace vardune::gui
