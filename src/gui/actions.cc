// The actions of the desktop: operations on AppState that start or stop background work. Each
// changes the state at once and hands the slow part to a job; the job's outcome comes back
// through drain_results.
#include <algorithm>

#include "config/server_host.h"
#include "connect/share_link.h"
#include "gui/app_state.h"
#include "gui/error_text.h"
#include "spec/target.h"

namespace vardune::gui {

namespace {

// Sets the signal when the work still listens, then lets go of it.
void stop_now(signals::StopSender& stop) {
  stop.set();
  stop.reset();
}

// The host that `server` contacts; open_link lets through only servers that name one.
std::string contacted_host(std::string_view server) {
  // A server whose host cannot be found gives the empty string instead of an error.
  auto host = config::server_host(server);
  return host ? std::move(*host) : std::string();
}

}  // namespace

// Every job gets the same results sender and repaint callback, which is how its outcome reaches
// drain_results.
void AppState::spawn(Job job) { spawner->spawn(std::move(job), Reporter{results_tx, repaint}); }

std::uint64_t AppState::start_tunnel(TunnelKind kind, spec::TunnelSpec spec) {
  // next_id is shared with join_share, so a tunnel and a share never get the same id.
  const std::uint64_t id = next_id++;
  auto [events_tx, events] = unbounded_channel<tunnel::TunnelEvent>();
  auto [stop_tx, stop] = signals::stop_signal();
  // The spec is copied into the view here because the original is moved into the RunTunnel job
  // below. The view keeps the stop sender while the job gets the receiving end.
  tunnels.push_back(TunnelView{
      .spec = spec,
      .target = spec::target_text(spec.target),
      .requests = {},
      .connections = {},
      .access = std::nullopt,
      .probe_error = std::nullopt,
      .info = std::nullopt,
      .status = {},
      .started = now(),
      .copied_at = std::nullopt,
      .stop = std::move(stop_tx),
      .id = id,
      .request_count = 0,
      .show_qr = false,
      .kind = kind,
  });
  // The forwarder gets the event receiver and the runner the sender. The new tunnel's detail page
  // is opened at once, before the tunnel has started.
  spawn(job::ForwardTunnelEvents{.id = id, .events = std::move(events)});
  spawn(job::RunTunnel{
      .id = id, .kind = kind, .spec = std::move(spec), .events = std::move(events_tx), .stop = std::move(stop)});
  page = Page::Detail{id};
  return id;
}

void AppState::stop_tunnel(std::uint64_t id) {
  auto it = std::find_if(tunnels.begin(), tunnels.end(), [id](const TunnelView& v) { return v.id == id; });
  if (it != tunnels.end()) {
    signals::StopSender stop = std::move(it->stop);
    tunnels.erase(it);
    stop_now(stop);
  }
  // The page leaves the detail view even when no tunnel had this id.
  if (page == Page::Detail{id}) page = Page::Tunnels{};
}

void AppState::stop_tunnel_with_reopen(std::uint64_t id) {
  const auto* view = find_tunnel(id);
  if (!view) return;
  // The notice is built before stop_tunnel because that call erases the view whose spec, kind and
  // name it copies.
  Notice notice{.reopen = Notice::Reopen{view->spec, view->kind},
                .text = display_name(*view) + " stopped",
                .created = now(),
                .error = false};
  stop_tunnel(id);
  notices.push_back(std::move(notice));
}

void AppState::connect_share(std::string link, std::optional<std::uint16_t> port, std::string bind) {
  // Parsed without --server, so the server comes from the link or the settings.
  auto parsed = connect::parse_share_link(link, std::nullopt);
  if (!parsed) {
    // On failure the typed link stays in connect_link for the form. On success the form's link,
    // error and port are cleared.
    connect_error = error_text(parsed.error());
    connect_link = std::move(link);
    return;
  }
  connect_link.clear();
  connect_error.reset();
  connect_port.reset();
  join_share(std::move(link), std::move(*parsed), port, std::move(bind));
}

void AppState::join_share(std::string link, connect::ShareLink share, std::optional<std::uint16_t> port,
                          std::string bind) {
  // Duplicates are found by code, not by link, so two links for the same code count as one share.
  const bool joined = std::any_of(shares.begin(), shares.end(), [&](const ShareView& s) { return s.code == share.code; });
  if (joined) {
    push_notice("That share is already connected");
    return;
  }
  const std::uint64_t id = next_id++;
  auto [events_tx, events] = unbounded_channel<connect::ConnectEvent>();
  auto [stop_tx, stop] = signals::stop_signal();
  // New shares go to the front, so the list runs newest first.
  shares.insert(shares.begin(), ShareView{
                                    .link = link,
                                    .code = std::move(share.code),
                                    .server = share.server,
                                    .port = port,
                                    .forward = std::nullopt,
                                    .status = {},
                                    .started = now(),
                                    .stop = std::move(stop_tx),
                                    .id = id,
                                });
  spawn(job::ForwardShareEvents{.id = id, .events = std::move(events)});
  // The view keeps copies of the link and server for display, while the job gets the moved
  // originals and the stop receiver.
  spawn(job::JoinShare{.id = id,
                       .link = std::move(link),
                       .server = std::move(share.server),
                       .port = port,
                       .bind = std::move(bind),
                       .events = std::move(events_tx),
                       .stop = std::move(stop)});
}

void AppState::stop_share(std::uint64_t id) {
  auto it = std::find_if(shares.begin(), shares.end(), [id](const ShareView& v) { return v.id == id; });
  // An unknown id does nothing. Unlike stop_tunnel, the page is not changed.
  if (it == shares.end()) return;
  signals::StopSender stop = std::move(it->stop);
  shares.erase(it);
  stop_now(stop);
}

void AppState::open_link(std::string link) {
  // Invite links open the Tunnels page and wait in pending_invite until confirm_invite. A server
  // without a usable host becomes an error notice and nothing waits.
  if (auto invite = auth::parse_invite_link(link)) {
    page = Page::Tunnels{};
    if (auto host = config::server_host(invite->server); !host) {
      push_notice(error_text(host.error()), true);
      return;
    }
    pending_invite = std::move(*invite);
    return;
  }
  page = Page::Connect{};
  // A valid share waits in pending_share until confirm_share. A refused one is shown on the
  // connect page in the same way as in connect_share.
  auto parsed = connect::parse_share_link(link, std::nullopt);
  std::optional<Error> refused;
  if (!parsed) {
    refused = parsed.error();
  } else if (auto host = config::server_host(parsed->server); !host) {
    // A bare code joins through the configured server, which the card must name as well.
    refused = host.error();
  }
  if (refused) {
    connect_error = error_text(*refused);
    connect_link = std::move(link);
    return;
  }
  pending_share = PendingShare{.link = std::move(link), .share = std::move(*parsed)};
}

void AppState::confirm_invite() {
  if (!pending_invite) return;
  // The job reads accept_invalid_certs from the settings as they are when the user confirms.
  spawn(job::JoinInvite{.invite = std::move(*pending_invite), .accept_invalid_certs = config.accept_invalid_certs});
  pending_invite.reset();
}

void AppState::dismiss_invite() { pending_invite.reset(); }

std::string AppState::invite_prompt() const {
  return "Link this device to " + contacted_host(pending_invite ? pending_invite->server : "") + "?";
}

void AppState::confirm_share(std::uint16_t port) {
  if (!pending_share) return;
  PendingShare pending = std::move(*pending_share);
  pending_share.reset();
  join_share(std::move(pending.link), std::move(pending.share), port, "127.0.0.1");
}

void AppState::dismiss_share() { pending_share.reset(); }

std::string AppState::share_prompt() const {
  if (!pending_share) return {};
  return "Join the share " + pending_share->share.name + " on " + contacted_host(pending_share->share.server) + "?";
}

void AppState::start_device_login(std::string server, bool accept_invalid_certs) {
  // Any login still running is stopped first, so its events stop and its sender is replaced.
  if (login_stop) stop_now(*login_stop);
  auto [events_tx, events] = unbounded_channel<auth::LoginEvent>();
  auto [stop_tx, stop] = signals::stop_signal();
  login_stop = std::move(stop_tx);
  login_state = LoginState::Contacting{};
  spawn(job::ForwardLoginEvents{.events = std::move(events)});
  spawn(job::DeviceLogin{.server = std::move(server),
                         .accept_invalid_certs = accept_invalid_certs,
                         .events = std::move(events_tx),
                         .stop = std::move(stop)});
}

void AppState::cancel_device_login() {
  // Cancelling always returns to the form, whether or not a login was running.
  if (login_stop) stop_now(*login_stop);
  login_stop.reset();
  login_state = LoginState::Form{};
}

void AppState::refresh_server_info() {
  // server_to_contact has three outcomes: an error, no server (the info is cleared), or a server
  // (the info is fetched).
  const auto server = config::server_to_contact(config);
  if (!server) {
    // Shown where the server's answer goes: nothing is sent to a server that is refused.
    server_info = error_text(server.error());
    return;
  }
  if (!*server) {
    server_info.reset();
    return;
  }
  spawn(job::ServerInfo{.server = **server, .accept_invalid_certs = config.accept_invalid_certs});
}

void AppState::refresh_account() {
  const auto server = config::server_to_contact(config);
  // The account is fetched only with both a device token and a server; otherwise it is cleared.
  if (!config.device_token || !server || !*server) {
    account.reset();
    return;
  }
  spawn(job::Whoami{.server = **server, .token = *config.device_token, .accept_invalid_certs = config.accept_invalid_certs});
}

void AppState::reload_config() {
  auto loaded = config::load();
  // Unreadable settings fall back to the defaults instead of keeping the old ones. The account is
  // then refreshed for the new settings.
  config = loaded ? std::move(*loaded) : config::Config{};
  refresh_account();
}

void AppState::stop_all() {
  // Only signals are set here: views and senders stay in place, unlike stop_tunnel and stop_share.
  for (auto& view : tunnels) view.stop.set();
  for (auto& view : shares) view.stop.set();
  if (login_stop) login_stop->set();
}

}  // namespace vardune::gui
