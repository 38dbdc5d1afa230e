// AppState: everything the desktop window shows or edits, owned by gui::run and lent to each
// window. It lives on the UI thread only: the pages read and write its fields while they draw,
// the actions below start and stop work, and drain_results applies what the background jobs
// reported (gui/messages.h) at the start of every frame. Jobs never touch it.
//
// It holds no window-toolkit type: what it does outside (browser, clipboard, closing the window)
// goes through Effects, jobs start through a Spawner, and time comes from an injected clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/records.h"
#include "auth/link.h"
#include "base/channel.h"
#include "config/config.h"
#include "connect/share_link.h"
#include "gui/effects.h"
#include "gui/jobs.h"
#include "gui/messages.h"
#include "gui/port_scan.h"
#include "gui/shell.h"
#include "signals/stop.h"
#include "spec/spec.h"
#include "tunnel/events.h"
#include "tunnel/info.h"

namespace vardune::gui {

using Instant = std::chrono::steady_clock::time_point;
/// Where the state reads the time: the monotonic clock, or a test's hand-driven one.
using Clock = std::function<Instant()>;

/// How many request and connection rows a tunnel keeps (the newest).
inline constexpr std::size_t kLogRows = 500;
/// How long a notice stays: 3 s, 8 s when it offers "Reopen".
inline constexpr std::chrono::seconds kNoticeLife{3};
inline constexpr std::chrono::seconds kReopenNoticeLife{8};
/// How long the detail page's copy button reads "Copied" after a click.
inline constexpr std::chrono::milliseconds kCopiedFor{1600};

/// The page the window shows.
struct Page {
  struct Tunnels {
    bool operator==(const Tunnels&) const = default;
  };
  struct NewTunnel {
    bool operator==(const NewTunnel&) const = default;
  };
  /// A running tunnel's detail page, by the tunnel's id (not its position in the list).
  struct Detail {
    std::uint64_t id = 0;
    bool operator==(const Detail&) const = default;
  };
  struct Connect {
    bool operator==(const Connect&) const = default;
  };
  struct Settings {
    bool operator==(const Settings&) const = default;
  };

  using Value = std::variant<Tunnels, NewTunnel, Detail, Connect, Settings>;
  Value value;

  Page() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Page> && std::is_constructible_v<Value, T &&>)
  Page(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, so that `page = Page::Connect{}` reads well
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const Page&) const = default;
};

/// The sign-in choice of the new-tunnel form.
enum class AccessMode : std::uint8_t { kOpen, kPassword, kRequireLogin };

/// One request row: the relay's report and when the window stored it.
struct RequestEntry {
  tunnel::RequestLog log;
  Instant at;
};

struct TunnelStatus {
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Online {
    bool operator==(const Online&) const = default;
  };
  struct Reconnecting {
    std::optional<std::string> error;
    std::uint64_t retry_secs = 0;
    bool operator==(const Reconnecting&) const = default;
  };
  std::variant<Connecting, Online, Reconnecting> value;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const TunnelStatus&) const = default;
};

/// The desktop side of one running tunnel.
struct TunnelView {
  /// A copy of what the tunnel was started with ("Reopen" starts it again).
  spec::TunnelSpec spec;
  /// The local target's display line.
  std::string target;
  /// Newest first, at most kLogRows.
  std::deque<RequestEntry> requests;
  /// Newest first, at most kLogRows; a closing report replaces its opening in place.
  std::deque<tunnel::ConnectionLog> connections;
  /// The relay's description of who may use the tunnel.
  std::optional<std::string> access;
  /// Why the last probe could not reach the local target; none when reachable or not yet known.
  std::optional<std::string> probe_error;
  /// What the relay granted at the last registration; none until the tunnel is first online.
  std::optional<tunnel::TunnelInfo> info;
  TunnelStatus status;
  Instant started;
  /// The last click on the detail page's "Copy" of the share command.
  std::optional<Instant> copied_at;
  /// Stops the session (see AppState::stop_tunnel).
  signals::StopSender stop;
  std::uint64_t id = 0;
  /// Every Request event received; keeps counting past the kLogRows cap.
  std::uint64_t request_count = 0;
  bool show_qr = false;
  TunnelKind kind = TunnelKind::kHttp;
};

struct ShareForward {
  /// The far end as the joiner reports it (the share's name).
  std::string remote;
  /// The local port the share listens on.
  std::uint16_t port = 0;
  bool owner_online = false;
  bool operator==(const ShareForward&) const = default;
};

struct ShareStatus {
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Online {
    bool operator==(const Online&) const = default;
  };
  struct Reconnecting {
    std::optional<std::string> reason;
    std::uint64_t retry_secs = 0;
    bool operator==(const Reconnecting&) const = default;
  };
  std::variant<Connecting, Online, Reconnecting> value;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ShareStatus&) const = default;
};

/// The desktop side of one joined share.
struct ShareView {
  /// The link or code as the user gave it.
  std::string link;
  /// The whole share code: two shares with the same code are the same share.
  std::string code;
  std::string server;
  /// The local port asked for; none: the one the share names.
  std::optional<std::uint16_t> port;
  /// Set by the first Forwarding event.
  std::optional<ShareForward> forward;
  ShareStatus status;
  Instant started;
  signals::StopSender stop;
  std::uint64_t id = 0;
};

/// The port that a share link from outside is offered on. The link's server names a port of its
/// own in its answer, and any web page can choose the server: a fixed port that the card shows,
/// and the user may change, keeps the choice with the user.
inline constexpr std::uint16_t kOfferedSharePort = 4000;

/// A share link that arrived from outside, waiting on the connect page for the user's Join.
struct PendingShare {
  /// The link as it came.
  std::string link;
  /// Its code and name, and the server that joining contacts.
  connect::ShareLink share;
  /// The card's "Local port" field.
  std::string port = std::to_string(kOfferedSharePort);
  /// The card's error line.
  std::optional<std::string> error;
};

/// The link-device page's state.
struct LoginState {
  struct Form {
    bool operator==(const Form&) const = default;
  };
  /// A login job runs and has not answered yet ("Contacting the server...").
  struct Contacting {
    bool operator==(const Contacting&) const = default;
  };
  /// The browser approval is pending.
  struct Approval {
    std::string code;
    std::string url;
    bool operator==(const Approval&) const = default;
  };
  /// The form, with this error above its button.
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  using Value = std::variant<Form, Contacting, Approval, Failed>;
  Value value;

  LoginState() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, LoginState> && std::is_constructible_v<Value, T &&>)
  LoginState(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, like Page
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const LoginState&) const = default;
};

/// One message of the notice list.
struct Notice {
  /// A stopped tunnel that the notice's "Reopen" starts again.
  struct Reopen {
    spec::TunnelSpec spec;
    TunnelKind kind = TunnelKind::kHttp;
  };
  std::optional<Reopen> reopen;
  std::string text;
  Instant created;
  /// Shown as an error (red) rather than as information.
  bool error = false;
  /// How many tunnels that came back by themselves with a new grant this notice tells of; 0 for
  /// every other notice.
  std::uint32_t back_online = 0;
};

/// The screen's work area in points.
struct WorkArea {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  bool operator==(const WorkArea&) const = default;
};

/// The name a tunnel goes by: the relay's id once granted, else its target line.
std::string display_name(const TunnelView& view);

/// The share link of a granted tunnel: its public URL; else, with a share code, its connect URL
/// or "{server}/@vardune/connect/{code}"; else none.
std::optional<std::string> share_link(const tunnel::TunnelInfo& info, std::string_view server);

struct AppState {
  /// Loads the settings (the defaults when they cannot be read) and fills the link page from
  /// them. Starts nothing: gui::run calls refresh_server_info and refresh_account next.
  AppState(std::shared_ptr<Spawner> spawner, RepaintHandle repaint, Clock clock = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // --- Plumbing ---------------------------------------------------------------------------
  std::shared_ptr<Spawner> spawner;
  UnboundedSender<GuiMsg> results_tx;
  RepaintHandle repaint;
  Receiver<GuiMsg> results_rx;
  Clock clock;

  // --- Pages ------------------------------------------------------------------------------
  Page page;
  /// Running tunnels in start order.
  std::vector<TunnelView> tunnels;
  /// Joined shares, newest first.
  std::vector<ShareView> shares;
  /// The last port scan, by port.
  std::vector<ListeningPort> listening;

  // Link-device page.
  std::string login_server;
  std::string login_key;
  LoginState login_state;
  /// Stops the browser login in progress.
  std::optional<signals::StopSender> login_stop;
  bool login_accept_invalid = false;
  bool login_with_key = false;
  /// An invite link that arrived from outside (a handed-over link, `vardune gui LINK`): it links
  /// the device only once the user confirms it (confirm_invite), since any local program could
  /// send one.
  std::optional<auth::InviteLink> pending_invite;
  /// A share link that arrived from outside: joined only from its card (confirm_share), on the
  /// port the card shows.
  std::optional<PendingShare> pending_share;

  // New-tunnel form.
  std::string nt_target;
  std::string nt_folder;
  std::string nt_name;
  std::string nt_password;
  std::vector<std::string> nt_allow;
  std::string nt_allow_input;
  std::optional<std::string> nt_error;
  /// Why Browse opened no folder dialog, shown under the folder field.
  std::optional<std::string> nt_folder_error;
  bool nt_picking_folder = false;
  bool nt_keep_host = false;
  TunnelKind nt_kind = TunnelKind::kHttp;
  AccessMode nt_access = AccessMode::kOpen;

  // Connect form.
  std::string connect_link;
  std::optional<std::string> connect_error;
  /// The local port field; none means the page shows no port field.
  std::optional<std::string> connect_port;

  /// Oldest first.
  std::vector<Notice> notices;

  // --- What is known of the settings, the server and the releases -------------------------
  config::Config config;
  std::optional<api::Me> account;
  std::optional<std::string> update_available;
  /// The server's /info or why it failed; none before an answer or without a server.
  std::optional<std::variant<api::ServerInfo, std::string>> server_info;

  // --- Window and shell -------------------------------------------------------------------
  /// Read by the port-scan job; written by the window each frame.
  std::shared_ptr<std::atomic<bool>> scan_enabled = std::make_shared<std::atomic<bool>>(false);
  /// The next id of a tunnel or share; one counter for both, never reused.
  std::uint64_t next_id = 1;
  std::optional<WorkArea> work_area;
  bool updating = false;
  bool update_checked = false;
  /// The last release check ended without an answer: nothing is known about newer releases.
  bool update_check_failed = false;
  /// Start the program again once the window has closed (after an update).
  bool relaunch = false;
  bool start_hidden = false;
  bool hotkey_registered = false;
  bool launch_at_login = false;
  bool tray = false;
  /// The program is leaving: the window closes instead of hiding.
  bool quitting = false;

  // --- Results ----------------------------------------------------------------------------
  /// Applies every reported message, in arrival order, without waiting. Once per frame.
  void drain_results(Effects& effects);
  /// An information notice (`error` false) or an error notice.
  void push_notice(std::string_view text, bool error = false);
  /// Drops the notices older than their lifetime (kNoticeLife, kReopenNoticeLife with "Reopen");
  /// the rest keep their order. The window calls it every frame.
  void expire_notices();
  /// A click on the notice at `index`: it goes at once, and one that offers "Reopen" starts its
  /// tunnel again.
  void click_notice(std::size_t index);

  // --- Actions ----------------------------------------------------------------------------
  /// Adds a Connecting tunnel, starts its session and shows its detail page. Returns its id.
  std::uint64_t start_tunnel(TunnelKind kind, spec::TunnelSpec spec);
  /// Stops and removes the tunnel (if it still runs); its detail page returns to the list.
  void stop_tunnel(std::uint64_t id);
  /// The detail page's Stop: stop_tunnel, then the notice "{name} stopped" that offers to
  /// reopen the tunnel as it was started.
  void stop_tunnel_with_reopen(std::uint64_t id);
  /// Joins a share, unless the link does not parse (connect form error) or the share is
  /// joined already (a notice).
  void connect_share(std::string link, std::optional<std::uint16_t> port, std::string bind);
  void stop_share(std::uint64_t id);
  /// A link handed to the window from outside: an invite waits for the user's confirmation on
  /// the tunnel list, a share link on the connect page; neither contacts anything before. A link
  /// that does not parse, or whose server carries a user name, shows its error instead (the
  /// connect form for a share, an error notice for an invite).
  void open_link(std::string link);
  /// The user confirmed the pending invite: link the device with it.
  void confirm_invite();
  /// The user turned the pending invite down.
  void dismiss_invite();
  /// "Link this device to {host}?" for the pending invite.
  std::string invite_prompt() const;
  /// The user joined the pending share from its card: joined on 127.0.0.1 at `port`, through the
  /// server the card named. The connect form keeps its contents.
  void confirm_share(std::uint16_t port);
  /// The user turned the pending share down.
  void dismiss_share();
  /// "Join the share {name} on {host}?" for the pending share.
  std::string share_prompt() const;
  /// Starts a browser device login, first stopping one still running, so that an abandoned
  /// login can never link the device later.
  void start_device_login(std::string server, bool accept_invalid_certs);
  /// Stops the browser login in progress (if any); the page returns to its form.
  void cancel_device_login();
  void refresh_server_info();
  void refresh_account();
  void reload_config();
  /// Opens a URL that came from the server, only when it is http(s); otherwise, or when no
  /// browser starts, an error notice. True when the browser was asked.
  bool open_web_url(Effects& effects, std::string_view url);
  /// Sets every stop signal (tunnels, shares, the device login) without waiting: the window is
  /// leaving for good.
  void stop_all();
  /// Hands `job` to the spawner with this state's reporter.
  void spawn(Job job);

  // --- Helpers for the pages --------------------------------------------------------------
  Instant now() const { return clock(); }
  TunnelView* find_tunnel(std::uint64_t id);
  ShareView* find_share(std::uint64_t id);
  /// config::server of the settings copy, or an empty text.
  std::string server_text() const;
  /// True while the share box's button reads "Copied" (an instant ahead of now counts as now).
  bool copied_recently(const TunnelView& view) const;

 private:
  // Feeds a described tunnel's history through the same state changes as a running tunnel's.
  friend Result<std::uint64_t> add_described_tunnel(AppState& state, const nlohmann::json& description);

  AppState(std::shared_ptr<Spawner> spawner, RepaintHandle repaint, Clock clock,
           std::pair<UnboundedSender<GuiMsg>, Receiver<GuiMsg>> results);
  void apply(GuiMsg::Tunnel& msg, Effects& effects);
  // A tunnel came back by itself as a new tunnel: one notice tells of all that do so together.
  void announce_back_online(const std::string& id);
  void apply(GuiMsg::Share& msg);
  void apply(GuiMsg::Login& msg, Effects& effects);
  void apply(GuiMsg::TunnelFailed& msg);
  void apply(GuiMsg::ShareFailed& msg);
  void apply(GuiMsg::Linked& msg);
  // The settings as another program saved them: the window's copy follows, and what hangs on it
  // (the server's answer, the account, a login under way, what runs) with it.
  void apply(GuiMsg::Settings& msg);
  void apply(GuiMsg::UpdateInstalled& msg, Effects& effects);
  // An answer of the server `asked` after the settings moved to another (or refused it): not
  // one about the server the window shows.
  bool about_another_server(const std::optional<std::string>& asked) const;
  // Joins the parsed share unless it is joined already (then a notice).
  void join_share(std::string link, connect::ShareLink share, std::optional<std::uint16_t> port, std::string bind);
};

}  // namespace vardune::gui
