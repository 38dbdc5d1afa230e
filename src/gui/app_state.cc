#include "gui/app_state.h"

#include <algorithm>

#include "base/overloaded.h"
#include "format/format.h"

namespace vardune::gui {

namespace {

template <class View>
auto find_by_id(std::vector<View>& views, std::uint64_t id) {
  return std::find_if(views.begin(), views.end(), [id](const View& v) { return v.id == id; });
}

// Online, Reconnected and Replaced all carry the grant; only the record type differs.
const tunnel::TunnelInfo* grant_of(const tunnel::TunnelEvent& event) {
  using E = tunnel::TunnelEvent;
  if (const auto* e = event.get<E::Online>()) return &e->info;
  if (const auto* e = event.get<E::Reconnected>()) return &e->info;
  if (const auto* e = event.get<E::Replaced>()) return &e->info;
  return nullptr;
}

void keep_newest(std::deque<tunnel::ConnectionLog>& rows, tunnel::ConnectionLog log) {
  if (log.open) {
    rows.push_front(std::move(log));
    if (rows.size() > kLogRows) rows.resize(kLogRows);
    return;
  }
  // A close report takes the place of the newest row with its key; without one it is dropped.
  auto row = std::find_if(rows.begin(), rows.end(), [&](const tunnel::ConnectionLog& c) { return c.key == log.key; });
  if (row != rows.end()) *row = std::move(log);
}

}  // namespace

std::string display_name(const TunnelView& view) { return view.info ? view.info->id : view.target; }

std::optional<std::string> share_link(const tunnel::TunnelInfo& info, std::string_view server) {
  if (info.url) return *info.url;
  if (!info.share_code) return std::nullopt;
  if (info.connect_url) return *info.connect_url;
  return std::string(server) + "/@vardune/connect/" + *info.share_code;
}

AppState::AppState(std::shared_ptr<Spawner> spawner_, RepaintHandle repaint_, Clock clock_)
    : AppState(std::move(spawner_), std::move(repaint_), std::move(clock_), unbounded_channel<GuiMsg>()) {}

AppState::AppState(std::shared_ptr<Spawner> spawner_, RepaintHandle repaint_, Clock clock_,
                   std::pair<UnboundedSender<GuiMsg>, Receiver<GuiMsg>> results)
    : spawner(std::move(spawner_)),
      results_tx(std::move(results.first)),
      repaint(std::move(repaint_)),
      results_rx(std::move(results.second)),
      clock(clock_ ? std::move(clock_) : Clock([] { return std::chrono::steady_clock::now(); })) {
  auto loaded = config::load();
  if (loaded) config = std::move(*loaded);
  login_server = config.server_url.value_or("");
  login_accept_invalid = config.accept_invalid_certs;
}

void AppState::push_notice(std::string_view text, bool error) {
  notices.push_back(Notice{.reopen = std::nullopt, .text = std::string(text), .created = now(), .error = error});
}

void AppState::expire_notices() {
  const Instant at = now();
  std::erase_if(notices, [&](const Notice& n) {
    return at - n.created > (n.reopen ? kReopenNoticeLife : kNoticeLife);
  });
}

void AppState::click_notice(std::size_t index) {
  if (index >= notices.size()) return;
  Notice clicked = std::move(notices[index]);
  notices.erase(notices.begin() + static_cast<std::ptrdiff_t>(index));
  if (clicked.reopen) start_tunnel(clicked.reopen->kind, std::move(clicked.reopen->spec));
}

bool AppState::copied_recently(const TunnelView& view) const {
  if (!view.copied_at) return false;
  const Instant at = now();
  return at <= *view.copied_at || at - *view.copied_at < kCopiedFor;
}

TunnelView* AppState::find_tunnel(std::uint64_t id) {
  auto it = find_by_id(tunnels, id);
  return it == tunnels.end() ? nullptr : &*it;
}

ShareView* AppState::find_share(std::uint64_t id) {
  auto it = find_by_id(shares, id);
  return it == shares.end() ? nullptr : &*it;
}

std::string AppState::server_text() const { return config::server(config).value_or(""); }

bool AppState::open_web_url(Effects& effects, std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    push_notice("Not opening " + quoted_for_message(url) + ": only http:// and https:// addresses are opened", true);
    return false;
  }
  if (!effects.open_url(url)) {
    push_notice("Could not open the browser", true);
    return false;
  }
  return true;
}

bool AppState::about_another_server(const std::optional<std::string>& asked) const {
  if (!asked) return false;
  const auto contact = config::server_to_contact(config);
  return !contact || *contact != asked;
}

void AppState::drain_results(Effects& effects) {
  while (auto msg = results_rx.try_recv()) {
    std::visit(Overloaded{
                   [&](GuiMsg::TunnelPrepared& m) {
                     if (auto* view = find_tunnel(m.id)) view->target = std::move(m.target);
                   },
                   [&](GuiMsg::Tunnel& m) { apply(m, effects); },
                   [&](GuiMsg::TunnelFailed& m) { apply(m); },
                   [&](GuiMsg::Share& m) { apply(m); },
                   [&](GuiMsg::ShareFailed& m) { apply(m); },
                   [&](GuiMsg::Login& m) { apply(m, effects); },
                   [&](GuiMsg::LoginFailed& m) {
                     login_state = LoginState::Failed{std::move(m.error)};
                     login_stop.reset();
                   },
                   [&](GuiMsg::ServerInfo& m) {
                     if (about_another_server(m.server)) return;
                     server_info = std::move(m.result);
                   },
                   [&](GuiMsg::Account& m) {
                     if (about_another_server(m.server)) return;
                     account = std::move(m.me);
                   },
                   [&](GuiMsg::Linked& m) { apply(m); },
                   [&](GuiMsg::UpdateChecked& m) {
                     update_available = std::move(m.version);
                     update_checked = true;
                     update_check_failed = m.error.has_value();
                   },
                   [&](GuiMsg::UpdateInstalled& m) { apply(m, effects); },
                   [&](GuiMsg::Probe& m) {
                     if (auto* view = find_tunnel(m.id)) view->probe_error = std::move(m.error);
                   },
                   [&](GuiMsg::Ports& m) { listening = std::move(m.ports); },
                   [&](GuiMsg::Folder& m) {
                     nt_picking_folder = false;
                     if (m.path) nt_folder = std::move(*m.path);
                     // Typing the path works without any dialog.
                     nt_folder_error = m.error ? std::optional(*m.error + "; type the path instead") : std::nullopt;
                   },
                   [&](GuiMsg::Settings& m) { apply(m); },
               },
               msg->value);
  }
}

void AppState::apply(GuiMsg::Tunnel& msg, Effects& effects) {
  using E = tunnel::TunnelEvent;
  const std::string server = server_text();
  auto* view = find_tunnel(msg.id);
  if (!view) return;
  if (const auto* grant = grant_of(msg.event)) {
    // Only the first grant answers the user's own start, so only it takes the clipboard. Every
    // later one is the session coming back by itself after a lost connection (a relay restart
    // brings back all tunnels at once): by then the clipboard is the user's, and a tunnel that
    // came back as a new one is told in a notice shared with the others.
    const bool opened = !view->info;
    const bool replaced = !opened && view->info->id != grant->id;
    view->status.value = TunnelStatus::Online{};
    view->access = grant->access;
    std::string notice;
    if (opened) {
      const auto link = share_link(*grant, server);
      const bool copied = link && effects.copy_to_clipboard(*link);
      notice = grant->id + (copied ? " is online, link copied" : " is online");
    }
    view->info = *grant;
    if (opened) push_notice(notice);
    if (replaced) announce_back_online(grant->id);
    return;
  }
  std::visit(Overloaded{
                 [&](E::Connecting&) { view->status.value = TunnelStatus::Connecting{}; },
                 [&](E::Request& e) {
                   ++view->request_count;
                   if (view->requests.size() >= kLogRows) view->requests.pop_back();
                   view->requests.push_front(RequestEntry{std::move(e.log), now()});
                 },
                 [&](E::Connection& e) { keep_newest(view->connections, std::move(e.log)); },
                 [&](E::Access& e) { view->access = std::move(e.text); },
                 [&](E::Reconnecting& e) {
                   view->status.value = TunnelStatus::Reconnecting{std::move(e.error), e.retry_secs};
                 },
                 [&](E::UpdateAvailable& e) { update_available = std::move(e.version); },
                 [&](E::Closed&) { stop_tunnel(msg.id); },
                 [&](E::Ended& e) {
                   stop_tunnel(msg.id);
                   push_notice("Tunnel ended: " + e.reason);
                 },
                 [&](auto&) {},  // the grants, handled above
             },
             msg.event.value);
}

void AppState::announce_back_online(const std::string& id) {
  const Instant at = now();
  auto live = std::find_if(notices.begin(), notices.end(),
                           [&](const Notice& n) { return n.back_online > 0 && at - n.created <= kNoticeLife; });
  if (live == notices.end()) {
    push_notice(id + " is online");
    notices.back().back_online = 1;
    return;
  }
  ++live->back_online;
  live->text = std::to_string(live->back_online) + " tunnels are back online with new links";
  // It stays until the last of them has been on screen for a notice's life.
  live->created = at;
}

void AppState::apply(GuiMsg::TunnelFailed& msg) {
  const auto* view = find_tunnel(msg.id);
  const bool never_online = view && !view->info;
  stop_tunnel(msg.id);
  if (never_online) {
    // The form still holds what was submitted: show it again with the reason.
    nt_error = std::move(msg.error);
    page = Page::NewTunnel{};
  } else {
    push_notice(msg.error, true);
  }
}

void AppState::apply(GuiMsg::Share& msg) {
  using E = connect::ConnectEvent;
  auto* view = find_share(msg.id);
  if (!view) return;
  std::visit(Overloaded{
                 [&](E::Connecting&) { view->status.value = ShareStatus::Connecting{}; },
                 [&](E::Forwarding& e) {
                   view->status.value = ShareStatus::Online{};
                   view->forward = ShareForward{.remote = std::move(e.remote), .port = e.port, .owner_online = e.online};
                 },
                 [&](E::Reconnecting& e) {
                   view->status.value = ShareStatus::Reconnecting{std::move(e.error), e.retry_secs};
                 },
                 [&](E::Reconnected&) { view->status.value = ShareStatus::Online{}; },
                 [&](E::Stopped&) { stop_share(msg.id); },
                 [&](E::Disconnected& e) {
                   stop_share(msg.id);
                   push_notice("Disconnected: " + e.reason);
                 },
             },
             msg.event.value);
}

void AppState::apply(GuiMsg::ShareFailed& msg) {
  auto it = find_by_id(shares, msg.id);
  if (it == shares.end()) return;
  ShareView failed = std::move(*it);
  shares.erase(it);
  // A join that never forwarded answers the user's own Connect: the form takes its link back with
  // the reason beside it, for another try. Text typed in the meantime is never overwritten, and a
  // share that had been working fails in a notice, as it may be long after its Connect.
  const bool answers_the_form = !failed.forward && (connect_link.empty() || connect_link == failed.link);
  if (!answers_the_form) {
    push_notice(msg.error, true);
    return;
  }
  connect_link = std::move(failed.link);
  connect_error = std::move(msg.error);
  if (msg.port_in_use) {
    // Offer the next port for another try; the last port has no next one.
    const std::uint16_t next = *msg.port_in_use == 65535 ? 65535 : *msg.port_in_use + 1;
    connect_port = std::to_string(next);
  } else if (failed.port) {
    connect_port = std::to_string(*failed.port);
  }
}

void AppState::apply(GuiMsg::Login& msg, Effects& effects) {
  using E = auth::LoginEvent;
  if (auto* approve = std::get_if<E::Approve>(&msg.event.value)) {
    open_web_url(effects, approve->url);
    login_state = LoginState::Approval{std::move(approve->code), std::move(approve->url)};
    return;
  }
  auto& linked = std::get<E::Linked>(msg.event.value);
  login_state = LoginState::Form{};
  login_stop.reset();
  reload_config();
  server_info = std::move(linked.info);
  push_notice("This device is linked to " + format::display_host(linked.server));
}

void AppState::apply(GuiMsg::Linked& msg) {
  if (!msg.ok) {
    // A linked device shows its tunnels, not the link page that shows the failure: an invite
    // confirmed on its card there says why it failed in a notice.
    if (config.device_token && config::server(config)) push_notice(msg.text, true);
    login_state = LoginState::Failed{std::move(msg.text)};
    return;
  }
  login_state = LoginState::Form{};
  login_key.clear();
  reload_config();
  refresh_server_info();
  push_notice(msg.text);
}

void AppState::apply(GuiMsg::Settings& msg) {
  if (msg.config == config) return;
  config::Config before = std::exchange(config, std::move(msg.config));
  const auto linked = [](const config::Config& c) { return c.device_token && config::server(c); };
  if (linked(config) && login_stop) {
    // Linked elsewhere (a login in a terminal): the window's own login is left behind with its
    // page, and must never link the device later.
    cancel_device_login();
  }
  if (linked(before) && !linked(config) && (!tunnels.empty() || !shares.empty())) {
    // Unlinked elsewhere: the window now shows only the link page, so what runs stops as it does
    // on the window's own Unlink, rather than staying public with nothing left to stop it.
    while (!tunnels.empty()) stop_tunnel(tunnels.front().id);
    while (!shares.empty()) stop_share(shares.front().id);
    push_notice("Device unlinked");
  }
  if (login_server.empty()) login_server = config.server_url.value_or("");
  if (config.accept_invalid_certs != before.accept_invalid_certs) login_accept_invalid = config.accept_invalid_certs;
  const bool server_changed =
      config::server(config) != config::server(before) || config.accept_invalid_certs != before.accept_invalid_certs;
  if (server_changed) {
    // "Checking..." until the server named now answers: what the last one said is not about it.
    server_info.reset();
    refresh_server_info();
  }
  if (server_changed || config.device_token != before.device_token) refresh_account();
}

void AppState::apply(GuiMsg::UpdateInstalled& msg, Effects& effects) {
  if (msg.error) {
    updating = false;
    push_notice(*msg.error, true);
    return;
  }
  relaunch = true;
  quitting = true;
  effects.close_window();
}

}  // namespace vardune::gui
