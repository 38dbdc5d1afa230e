// GuiMsg: what the desktop's background jobs report to the window. Jobs never touch the
// application state; they send these on one unbounded channel, each send followed by
// notify_repaint, and AppState::drain_results applies them on the UI thread in arrival order.
//
// Every error text below is the error with its causes joined by ": " (Error::to_string), the
// same line the console prints after its red mark, and its next step on a line of its own
// (gui::error_text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/records.h"
#include "auth/device_login.h"
#include "config/config.h"
#include "connect/events.h"
#include "gui/port_scan.h"
#include "tunnel/events.h"

namespace vardune::gui {

struct GuiMsg {
  /// The local side of tunnel `id` is ready; `target` is its display line.
  struct TunnelPrepared {
    std::uint64_t id = 0;
    std::string target;
  };
  /// One event of a running tunnel.
  struct Tunnel {
    std::uint64_t id = 0;
    tunnel::TunnelEvent event;
  };
  /// Preparing the local side or the session of tunnel `id` failed.
  struct TunnelFailed {
    std::uint64_t id = 0;
    std::string error;
  };
  /// One event of a joined share.
  struct Share {
    std::uint64_t id = 0;
    connect::ConnectEvent event;
  };
  /// Joining share `id` failed; `port_in_use` is the local port when that port was taken.
  struct ShareFailed {
    std::uint64_t id = 0;
    std::string error;
    std::optional<std::uint16_t> port_in_use;
  };
  /// One step of a browser device login.
  struct Login {
    auth::LoginEvent event;
  };
  struct LoginFailed {
    std::string error;
  };
  /// The server's /info, or why it could not be had (the link page's words for it:
  /// link_failure_text). `server` is the server asked; none stands for the one the settings name.
  struct ServerInfo {
    std::variant<api::ServerInfo, std::string> result;
    std::optional<std::string> server;
  };
  /// The linked account; none on any failure. `server` as for ServerInfo.
  struct Account {
    std::optional<api::Me> me;
    std::optional<std::string> server;
  };
  /// A key or invite link ended: `ok` with the success line, else the error text.
  struct Linked {
    bool ok = false;
    std::string text;
  };
  /// The release check ended: the newer release's tag, if any; `error` when it got no answer
  /// (then there is no version either).
  struct UpdateChecked {
    std::optional<std::string> version;
    std::optional<std::string> error;
  };
  /// The install ended: nothing on success, else the error text.
  struct UpdateInstalled {
    std::optional<std::string> error;
  };
  /// A probe of tunnel `id`'s local target: none when it accepted a connection.
  struct Probe {
    std::uint64_t id = 0;
    std::optional<std::string> error;
  };
  struct Ports {
    std::vector<ListeningPort> ports;
  };
  /// The folder dialog closed: the chosen folder, none when cancelled; `error` says why no
  /// dialog could be shown (then there is no path either).
  struct Folder {
    std::optional<std::string> path;
    std::optional<std::string> error;
  };

  /// config.json as it reads now: it changed since the last look (or this is the first).
  struct Settings {
    config::Config config;
  };

  using Value = std::variant<TunnelPrepared, Tunnel, TunnelFailed, Share, ShareFailed, Login, LoginFailed, ServerInfo,
                             Account, Linked, UpdateChecked, UpdateInstalled, Probe, Ports, Folder, Settings>;
  Value value;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, GuiMsg> && std::is_constructible_v<Value, T &&>)
  GuiMsg(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, so that `report(Probe{...})` reads well
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace vardune::gui
