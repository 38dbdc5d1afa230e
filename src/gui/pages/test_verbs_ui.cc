// Hook commands for the desktop's tests and screenshots (only with the test hook on):
//   where NAME        -> "where X0 Y0 X1 Y1" of a control drawn in the last frame, or "where none"
//   page-state        -> "page-state key=value ..." of what the pages show
//   add-share JSON    -> adds a joined share with no join behind it (gui/described.h)
//   show-page NAME    -> shows tunnels, new-tunnel, detail ID, connect or settings
//   frame-cost        -> "frame-cost BUILD_US RENDER_US" of the last frame (see last_frame_cost)
//   add-tunnel JSON   -> adds an online tunnel with no session behind it and the history the
//                        description gives (gui/described.h), for pictures and measurements
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gui/app.h"
#include "gui/described.h"
#include "gui/pages/marks.h"
#include "gui/pages/pages.h"
#include "gui/pages/tunnel_list.h"
#include "gui/test_hook.h"
#include "gui/window_shell.h"

namespace vardune::gui {
namespace {

std::string where(App&, const std::string& name) {
  const auto rect = marks::get(name);
  if (!rect) return "where none";
  std::ostringstream out;
  out << "where " << rect->x0 << ' ' << rect->y0 << ' ' << rect->x1 << ' ' << rect->y1;
  return out.str();
}

std::string login_state_name(const LoginState& state) {
  if (state.is<LoginState::Contacting>()) return "contacting";
  if (state.is<LoginState::Approval>()) return "approval";
  if (state.is<LoginState::Failed>()) return "failed";
  return "form";
}

std::string status_name(const TunnelStatus& status) {
  if (status.is<TunnelStatus::Online>()) return "online";
  if (status.is<TunnelStatus::Reconnecting>()) return "reconnecting";
  return "connecting";
}

// Values run to the end of the line for the texts, so texts come last and one a question.
std::string page_state(App& app, const std::string& key) {
  AppState& s = app.state;
  if (key == "nt-error") return "page-state " + s.nt_error.value_or("");
  if (key == "nt-folder-error") return "page-state " + s.nt_folder_error.value_or("");
  if (key == "connect-error") return "page-state " + s.connect_error.value_or("");
  if (key == "connect-port") return "page-state " + s.connect_port.value_or("");
  if (key == "connect-link") return "page-state " + s.connect_link;
  if (key == "share-error") return "page-state " + (s.pending_share ? s.pending_share->error.value_or("") : "");
  if (key == "share-prompt") return "page-state " + s.share_prompt();
  if (key == "login-error") {
    const auto* failed = s.login_state.get<LoginState::Failed>();
    return "page-state " + (failed ? failed->error : std::string());
  }
  if (key == "notices") {
    std::string texts;
    for (const auto& n : s.notices) texts += (texts.empty() ? "" : " | ") + n.text;
    return "page-state " + texts;
  }
  if (key == "opened") {
    std::string urls;
    for (const auto& url : app.effects.opened_urls) urls += (urls.empty() ? "" : " ") + url;
    return "page-state " + urls;
  }
  if (key == "listening") {
    std::string ports;
    for (const auto& p : unshared_ports(s.listening, s.tunnels)) ports += " " + std::to_string(p.port);
    return "page-state" + ports;
  }
  std::ostringstream out;
  out << "page-state linked=" << (is_linked(s.config) ? 1 : 0) << " login=" << login_state_name(s.login_state)
      << " invite=" << (s.pending_invite ? 1 : 0) << " share-card=" << (s.pending_share ? 1 : 0) << " tunnels=" << s.tunnels.size() << " shares=" << s.shares.size();
  for (const auto& t : s.tunnels) {
    out << " tunnel" << t.id << "=" << status_name(t.status) << ":" << display_name(t) << ":" << t.request_count;
  }
  for (const auto& sh : s.shares) {
    out << " share" << sh.id << "=" << (sh.forward ? std::to_string(sh.forward->port) : "-");
  }
  return out.str();
}

// Shows a page the way its tab or link would.
std::string show_page(App& app, const std::string& name) {
  if (name == "connect") {
    app.state.page = Page::Connect{};
  } else if (name == "settings") {
    app.state.page = Page::Settings{};
  } else if (name == "new-tunnel") {
    app.state.page = Page::NewTunnel{};
  } else if (name.starts_with("detail ")) {
    app.state.page = Page::Detail{std::stoull(name.substr(7))};
  } else {
    app.state.page = Page::Tunnels{};
  }
  return "show-page ok";
}

// "add-tunnel JSON" / "add-share JSON": see gui/described.h. Answers "VERB ID" or "VERB failed: WHY".
template <auto add>
std::string add_described(const char* verb, App& app, const std::string& rest) {
  const auto description = nlohmann::json::parse(rest, nullptr, false);
  auto id = add(app.state, description);
  if (!id) return std::string(verb) + " failed: " + id.error().to_string();
  return std::string(verb) + " " + std::to_string(*id);
}

std::string frame_cost(App&, const std::string&) {
  const FrameCost cost = last_frame_cost();
  return "frame-cost " + std::to_string(cost.build_us) + " " + std::to_string(cost.render_us);
}

const bool registered = [] {
  const char* hook = std::getenv("VARDUNE_GUI_TEST_HOOK");
  if (hook && std::string(hook) == "1") marks::enable();
  add_test_verb("where", where);
  add_test_verb("page-state", page_state);
  add_test_verb("add-tunnel", [](App& app, const std::string& rest) {
    return add_described<add_described_tunnel>("add-tunnel", app, rest);
  });
  add_test_verb("show-page", show_page);
  add_test_verb("add-share", [](App& app, const std::string& rest) {
    return add_described<add_described_share>("add-share", app, rest);
  });
  add_test_verb("frame-cost", frame_cost);
  return true;
}();

}  // namespace

bool page_test_verbs_registered() { return registered; }

}  // namespace vardune::gui
