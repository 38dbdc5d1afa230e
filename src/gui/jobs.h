// The desktop's background jobs as values: what each job is given when the UI thread starts it.
// The UI thread (AppState's actions, gui::run, the pages) hands a Job to a Spawner together with
// a Reporter; the spawner runs it on the async runtime (gui/task_spawner.h), or, in tests,
// keeps it to look at or runs it on a test runtime. A job reports only through its Reporter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "auth/device_login.h"
#include "auth/link.h"
#include "base/channel.h"
#include "connect/events.h"
#include "gui/messages.h"
#include "gui/shell.h"
#include "signals/stop.h"
#include "spec/spec.h"
#include "tunnel/events.h"

namespace vardune::gui {

/// How a tunnel was started on the new-tunnel page: the kind selector's three choices.
enum class TunnelKind : std::uint8_t { kHttp, kFolder, kTcp };

/// A job's way back to the window: the result channel and the repaint handle.
struct Reporter {
  UnboundedSender<GuiMsg> results;
  RepaintHandle repaint;

  /// Sends `msg` (dropped when the window's state is gone), then asks the window for a frame.
  void report(GuiMsg msg);
};

namespace job {

/// GET /info without the token.
struct ServerInfo {
  std::string server;
  bool accept_invalid_certs = false;
};
/// GET /whoami with the device token.
struct Whoami {
  std::string server;
  std::string token;
  bool accept_invalid_certs = false;
};
/// Links the device with an API key.
struct LinkWithKey {
  std::string server;
  std::string key;
  bool accept_invalid_certs = false;
};
/// Links the device with an invite link the user confirmed.
struct JoinInvite {
  auth::InviteLink invite;
  bool accept_invalid_certs = false;
};
/// The browser device login; its progress travels on `events`, and `stop` cancels it.
struct DeviceLogin {
  std::string server;
  bool accept_invalid_certs = false;
  UnboundedSender<auth::LoginEvent> events;
  signals::StopSignal stop;
};
/// The release check.
struct CheckUpdate {};
/// Installs release `tag` and starts the program again.
struct InstallUpdate {
  std::string tag;
};
/// The system's folder dialog, opened in `start` when given and not empty.
struct PickFolder {
  std::optional<std::string> start;
};
/// Prepares the local side of tunnel `id`, probes it and runs the session.
struct RunTunnel {
  std::uint64_t id = 0;
  TunnelKind kind = TunnelKind::kHttp;
  spec::TunnelSpec spec;
  UnboundedSender<tunnel::TunnelEvent> events;
  signals::StopSignal stop;
};
/// Joins share `id` on `bind`, at `port` or the port the server names.
struct JoinShare {
  std::uint64_t id = 0;
  std::string link;
  /// The server the link was read with: the join contacts it and no other.
  std::string server;
  std::optional<std::uint16_t> port;
  std::string bind;
  UnboundedSender<connect::ConnectEvent> events;
  signals::StopSignal stop;
};
/// Turns tunnel `id`'s events into GuiMsg::Tunnel until its channel ends.
struct ForwardTunnelEvents {
  std::uint64_t id = 0;
  Receiver<tunnel::TunnelEvent> events;
};
/// Turns share `id`'s events into GuiMsg::Share until its channel ends.
struct ForwardShareEvents {
  std::uint64_t id = 0;
  Receiver<connect::ConnectEvent> events;
};
/// Turns a device login's events into GuiMsg::Login until its channel ends.
struct ForwardLoginEvents {
  Receiver<auth::LoginEvent> events;
};
/// Scans the listening ports every few seconds while `enabled` is set and reports each scan that
/// differs from the last one reported; never ends.
struct PortScanTimer {
  std::shared_ptr<std::atomic<bool>> enabled;
};
/// Looks at config.json's modification time and size every little while and reports the
/// settings whenever they differ from what it saw last (at the first look too), so that a window
/// left open follows what a command saves meanwhile (`vardune login` in a terminal); never ends.
/// Only a changed file is read; one that cannot be read is reported again once it changes.
struct WatchSettings {};

}  // namespace job

using Job = std::variant<job::ServerInfo, job::Whoami, job::LinkWithKey, job::JoinInvite, job::DeviceLogin,
                         job::CheckUpdate, job::InstallUpdate, job::PickFolder, job::RunTunnel, job::JoinShare,
                         job::ForwardTunnelEvents, job::ForwardShareEvents, job::ForwardLoginEvents,
                         job::PortScanTimer, job::WatchSettings>;

/// Starts jobs without waiting for them. Called on the UI thread only.
class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual void spawn(Job job, Reporter reporter) = 0;
};

}  // namespace vardune::gui
