/*
 * Builds tunnel and share entries in AppState from JSON alone, with no session, join or relay
 * behind them. add_described_tunnel checks the kind and the "registered" answer before taking an
 * id, appends an online TunnelView, then replays each event message through tunnel::read_control
 * and AppState::apply and backdates requests by their "ago". add_described_share fills missing
 * server and link from the settings and the code, and puts the share first. Both draw ids from the
 * state's next_id counter.
 */
#include "gui/described.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tunnel/events.h"
#include "tunnel/info.h"

namespace vardune::gui {
namespace {

using json = nlohmann::json;

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string text_of(const json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only positive integers count: a missing key, a float, a string, 0 or -5 all give 0, and the
// signed check keeps a negative from reaching the unsigned read.
std::uint64_t count_of(const json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 ? it->get<std::uint64_t>() : 0;
}

// Absent or invalid means 0 seconds, so the item is stamped as starting now.
std::chrono::seconds ago_of(const json& d, const char* key) { return std::chrono::seconds(count_of(d, key)); }

// Request, connection and access events ask nothing of the system; a described tunnel never
// reaches the clipboard or the browser.
class NoEffects final : public Effects {
 public:
  bool open_url(std::string_view) override { return false; }
  bool copy_to_clipboard(std::string_view) override { return false; }
  void close_window() override {}
  void request_repaint() override {}
};

}  // namespace

Result<std::uint64_t> add_described_tunnel(AppState& s, const json& d) {
  // Every check here runs before next_id is taken, so a rejected description uses up no id.
  if (!d.is_object()) return Error("A tunnel description is a JSON object");
  const std::string kind = text_of(d, "kind");
  if (kind != "http" && kind != "files" && kind != "tcp") {
    return Error("A tunnel description's kind is \"http\", \"files\" or \"tcp\"");
  }
  const auto registered = d.find("registered");
  // A missing "registered" is passed as JSON null, leaving read_registered to reject it.
  auto granted = tunnel::read_registered(registered != d.end() ? *registered : json());
  if (!granted) return std::move(granted).error().context("Could not read the described tunnel's registration");

  const std::uint64_t id = s.next_id++;
  // The second half of the stop signal is discarded, so nothing listens when the tunnel is
  // stopped.
  auto [stop, unused] = signals::stop_signal();
  spec::TunnelSpec spec;
  // "files" is given an http spec; the folder kind is kept only in TunnelView::kind below.
  spec.kind = kind == "tcp" ? "tcp" : "http";
  s.tunnels.push_back(TunnelView{
      .spec = std::move(spec),
      .target = text_of(d, "target"),
      .requests = {},
      .connections = {},
      .access = d.contains("access") ? std::optional(text_of(d, "access")) : std::nullopt,
      .probe_error = std::nullopt,
      .info = std::move(granted->info),
      .status = {TunnelStatus::Online{}},
      .started = s.now() - ago_of(d, "started_ago"),
      .copied_at = std::nullopt,
      .stop = std::move(stop),
      .id = id,
      .request_count = 0,
      .show_qr = false,
      .kind = kind == "tcp" ? TunnelKind::kTcp : kind == "files" ? TunnelKind::kFolder : TunnelKind::kHttp});

  NoEffects none;
  const auto events = d.find("events");
  // A missing or non-array "events" loops over an empty array, giving a tunnel with no history.
  for (const json& message : events != d.end() && events->is_array() ? *events : json::array()) {
    auto action = tunnel::read_control(message);
    if (action.kind != tunnel::ControlAction::Kind::kEvent || !action.event) continue;
    // Checked before the event is moved into the message on the next line.
    const bool request = action.event->get<tunnel::TunnelEvent::Request>() != nullptr;
    GuiMsg::Tunnel event{id, std::move(*action.event)};
    // NoEffects answers false and does nothing, so replaying an event cannot reach the browser or
    // clipboard.
    s.apply(event, none);
    // Stamped as if it had come `ago` seconds before now.
    if (request) s.find_tunnel(id)->requests.front().at = s.now() - ago_of(message, "ago");
  }
  return id;
}

Result<std::uint64_t> add_described_share(AppState& s, const json& d) {
  const std::string code = text_of(d, "code");  // none in anything but an object
  // text_of also gives empty for a non-object, so this is the only check on the description's
  // type.
  if (code.empty()) return Error("A share description needs a share code");
  std::string server = text_of(d, "server");
  if (server.empty()) server = s.server_text();
  std::string link = text_of(d, "link");
  // With server S and code abc the link is S/@vardune/connect/abc.
  if (link.empty()) link = server + "/@vardune/connect/" + code;
  const std::uint64_t id = s.next_id++;
  auto [stop, unused] = signals::stop_signal();
  // Shares go in at the front, while tunnels are appended; a port above 65535 wraps, 70000
  // becoming 4464.
  s.shares.insert(s.shares.begin(),
                  ShareView{.link = std::move(link),
                            .code = code,
                            .server = std::move(server),
                            .forward = ShareForward{.remote = text_of(d, "remote"),
                                                    .port = static_cast<std::uint16_t>(count_of(d, "port") % 65536),
                                                    .owner_online = d.contains("owner_online") && d["owner_online"] == true},
                            .status = {ShareStatus::Online{}},
                            .started = s.now() - ago_of(d, "started_ago"),
                            .stop = std::move(stop),
                            .id = id});
  return id;
}

}  // namespace vardune::gui
