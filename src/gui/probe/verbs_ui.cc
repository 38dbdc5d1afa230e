/*
 * Implements the probe commands that read or change the window's state, and the parser for the job
 * results that the probe's msg command sends. find_verb looks a command up in a fixed table of
 * plain functions. Each function takes the Subject and the text after the verb, and returns one
 * answer line. The read commands describe the state as space-separated key=value pairs, with free
 * texts placed last. message_from wraps parse_message, so a number that fails to parse yields
 * nothing instead of an exception.
 */
#include "gui/probe/verbs.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "gui/app.h"
#include "gui/described.h"
#include "gui/pages/settings.h"
#include "gui/pages/tunnel_list.h"
#include "gui/port_scan.h"

namespace vardune::gui::probe {
namespace {

// The checks run in this order, and any page not matched, the tunnel list included, is reported as
// "tunnels".
const char* page_name(const Page& page) {
  if (page.is<Page::Connect>()) return "connect";
  if (page.is<Page::Settings>()) return "settings";
  if (page.is<Page::NewTunnel>()) return "new-tunnel";
  if (page.is<Page::Detail>()) return "detail";
  return "tunnels";
}

// Any login state other than the three matched reads "form".
std::string login_state_name(const LoginState& state) {
  if (state.is<LoginState::Contacting>()) return "contacting";
  if (state.is<LoginState::Approval>()) return "approval";
  if (state.is<LoginState::Failed>()) return "failed";
  return "form";
}

// Every status that is neither online nor reconnecting is reported as "connecting".
std::string status_name(const TunnelStatus& status) {
  if (status.is<TunnelStatus::Online>()) return "online";
  if (status.is<TunnelStatus::Reconnecting>()) return "reconnecting";
  return "connecting";
}

// The second argument of push_notice marks the notice as an error: false here, true in error
// below.
std::string notice(Subject& subject, const std::string& text) {
  subject.app.state.push_notice(text, false);
  return "ok";
}

std::string error(Subject& subject, const std::string& text) {
  subject.app.state.push_notice(text, true);
  return "ok";
}

// A stopped folder tunnel's notice: "Reopen" starts it again without any network of its own.
std::string reopen(Subject& subject, const std::string& name) {
  // Builds the notice by hand rather than through push_notice so that it can carry a Reopen entry.
  // Its folder spec points at the system's temporary directory, and `name` serves as both the
  // notice text and the tunnel name.
  AppState& state = subject.app.state;
  Notice notice;
  notice.text = name;
  notice.created = state.now();
  spec::TunnelSpec spec;
  spec.target = spec::Folder{std::filesystem::temp_directory_path().string()};
  spec.name = name;
  notice.reopen = Notice::Reopen{std::move(spec), TunnelKind::kFolder};
  state.notices.push_back(std::move(notice));
  return "ok";
}

std::string window_state(Subject& subject, const std::string&) {
  const App& app = subject.app;
  const AppState& s = app.state;
  // The link of the first share in the list, or empty when there are no shares.
  const std::string last = s.shares.empty() ? "" : s.shares.front().link;
  const auto reopens =
      std::count_if(s.notices.begin(), s.notices.end(), [](const Notice& n) { return n.reopen.has_value(); });
  // placed is 1 only when place_frames is zero, and started is next_id minus one, e.g. 3 when
  // next_id is 4. A connect error, being free text, is appended last.
  return std::string("state visible=") + (app.visible ? "1" : "0") + " focused=" + (app.focused ? "1" : "0") +
         " placed=" + (app.place_frames == 0 ? "1" : "0") + " page=" + page_name(s.page) +
         " tray=" + (s.tray ? "1" : "0") + " hotkey=" + (s.hotkey_registered ? "1" : "0") +
         " notices=" + std::to_string(s.notices.size()) + " shares=" + std::to_string(s.shares.size()) +
         " started=" + std::to_string(s.next_id - 1) + " reopens=" + std::to_string(reopens) + " link=" + last +
         (s.connect_error ? " error: " + *s.connect_error : "");
}

// Values run to the end of the line for the texts, so texts come last and one a question.
std::string page_state(Subject& subject, const std::string& key) {
  // An empty or unknown key falls through to the summary line below. A single-key answer is the
  // prefix, a space and the text, so an absent value answers "page-state " with a trailing space.
  const App& app = subject.app;
  const AppState& s = app.state;
  if (key == "nt-error") return "page-state " + s.nt_error.value_or("");
  if (key == "nt-folder-error") return "page-state " + s.nt_folder_error.value_or("");
  if (key == "connect-error") return "page-state " + s.connect_error.value_or("");
  if (key == "connect-port") return "page-state " + s.connect_port.value_or("");
  if (key == "connect-link") return "page-state " + s.connect_link;
  if (key == "share-error") return "page-state " + (s.pending_share ? s.pending_share->error.value_or("") : "");
  if (key == "share-prompt") return "page-state " + s.share_prompt();
  if (key == "server-line") return "page-state " + server_info_line(s.config, s.server_info).text;
  if (key == "badge") {
    const auto badge = link_badge(s.config);
    return "page-state " + (badge ? std::string(badge->text) : std::string());
  }
  if (key == "login-error") {
    const auto* failed = s.login_state.get<LoginState::Failed>();
    return "page-state " + (failed ? failed->error : std::string());
  }
  if (key == "notices") {
    std::string texts;
    // Notice texts are joined with " | ", e.g. "a | b" for two notices.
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
    // Only ports that no tunnel already shares are listed. Each port brings its own leading space,
    // so finding none answers a bare "page-state".
    for (const auto& p : unshared_ports(s.listening, s.tunnels)) ports += " " + std::to_string(p.port);
    return "page-state" + ports;
  }
  std::ostringstream out;
  out << "page-state linked=" << (is_linked(s.config) ? 1 : 0) << " login=" << login_state_name(s.login_state)
      << " invite=" << (s.pending_invite ? 1 : 0) << " share-card=" << (s.pending_share ? 1 : 0) << " tunnels=" << s.tunnels.size() << " shares=" << s.shares.size();
  for (const auto& t : s.tunnels) {
    // One field per tunnel, e.g. "tunnel2=online:web:14" for id 2 with 14 requests.
    out << " tunnel" << t.id << "=" << status_name(t.status) << ":" << display_name(t) << ":" << t.request_count;
  }
  for (const auto& sh : s.shares) {
    // A share without a forward shows "-" in place of a port.
    out << " share" << sh.id << "=" << (sh.forward ? std::to_string(sh.forward->port) : "-");
  }
  return out.str();
}

std::string where(Subject& subject, const std::string& name) {
  // Reads the rectangles of the last pass that named any control, as ControlMarks::end_pass keeps
  // them.
  const auto rect = subject.marks.find(name);
  if (!rect) return "where none";
  std::ostringstream out;
  out << "where " << rect->x0 << ' ' << rect->y0 << ' ' << rect->x1 << ' ' << rect->y1;
  return out.str();
}

// Shows a page the way its tab or link would.
std::string show_page(Subject& subject, const std::string& name) {
  // Any unmatched name, an empty one included, shows the tunnel list.
  Page& page = subject.app.state.page;
  if (name == "connect") {
    page = Page::Connect{};
  } else if (name == "settings") {
    page = Page::Settings{};
  } else if (name == "new-tunnel") {
    page = Page::NewTunnel{};
  } else if (name.starts_with("detail ")) {
    // Takes the id after the seven characters of "detail ", e.g. "detail 12" opens the detail page
    // for id 12.
    page = Page::Detail{std::stoull(name.substr(7))};
  } else {
    page = Page::Tunnels{};
  }
  return "show-page ok";
}

// "add-tunnel JSON" / "add-share JSON": see gui/described.h. Answers "VERB ID" or "VERB failed: WHY".
template <auto add>
std::string add_described(const char* verb, Subject& subject, const std::string& rest) {
  // Parsed with exceptions off, so text that is not JSON becomes a discarded value handed to `add`
  // rather than a throw. `add` returns the new id, or an error whose text goes into the answer.
  const auto description = nlohmann::json::parse(rest, nullptr, false);
  auto id = add(subject.app.state, description);
  if (!id) return std::string(verb) + " failed: " + id.error().to_string();
  return std::string(verb) + " " + std::to_string(*id);
}

std::string add_tunnel(Subject& subject, const std::string& rest) {
  return add_described<add_described_tunnel>("add-tunnel", subject, rest);
}

std::string add_share(Subject& subject, const std::string& rest) {
  return add_described<add_described_share>("add-share", subject, rest);
}

// Holds only the verbs that need the UI thread's Subject. frames, frame-wait, scans, capture,
// sync, frame-cost and msg are answered in CommandProbe::handle before this table is consulted.
constexpr std::pair<std::string_view, Verb> kVerbs[] = {
    {"notice", notice},
    {"error", error},
    {"reopen", reopen},
    {"state", window_state},
    {"page-state", page_state},
    {"where", where},
    {"show-page", show_page},
    {"add-tunnel", add_tunnel},
    {"add-share", add_share},
};

// The first word picks the kind, and rest is everything after it with leading blanks dropped, e.g.
// "tunnel-failed 3 no route" gives rest "3 no route".
std::optional<GuiMsg> parse_message(const std::string& line) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  std::string rest;
  std::getline(in >> std::ws, rest);
  // Reads a leading number into id and the remainder into text. It returns false when rest does
  // not start with a number, so that kind falls through to nothing.
  auto split_id = [&](std::uint64_t& id, std::string& text) {
    std::istringstream words(rest);
    if (!(words >> id)) return false;
    std::getline(words >> std::ws, text);
    return true;
  };
  // An empty rest means no value, e.g. "folder" alone gives a Folder message without text.
  auto optional_text = [&]() { return rest.empty() ? std::nullopt : std::optional<std::string>(rest); };
  std::uint64_t id = 0;
  std::string text;
  if (kind == "tunnel-prepared" && split_id(id, text)) return GuiMsg{GuiMsg::TunnelPrepared{id, text}};
  if (kind == "tunnel-failed" && split_id(id, text)) return GuiMsg{GuiMsg::TunnelFailed{id, text}};
  if (kind == "share-failed" && split_id(id, text)) return GuiMsg{GuiMsg::ShareFailed{id, text, std::nullopt}};
  if (kind == "probe" && split_id(id, text)) {
    // An empty text after the id gives no detail text.
    return GuiMsg{GuiMsg::Probe{id, text.empty() ? std::nullopt : std::optional(text)}};
  }
  if (kind == "login-failed") return GuiMsg{GuiMsg::LoginFailed{rest}};
  if (kind == "server-info-error") return GuiMsg{GuiMsg::ServerInfo{rest}};
  if (kind == "linked") return GuiMsg{GuiMsg::Linked{true, rest}};
  if (kind == "link-failed") return GuiMsg{GuiMsg::Linked{false, rest}};
  // update-checked carries its text as the first field and no error, and update-check-failed the
  // reverse.
  if (kind == "update-checked") return GuiMsg{GuiMsg::UpdateChecked{optional_text(), std::nullopt}};
  if (kind == "update-check-failed") return GuiMsg{GuiMsg::UpdateChecked{std::nullopt, rest}};
  if (kind == "update-installed") return GuiMsg{GuiMsg::UpdateInstalled{optional_text()}};
  if (kind == "folder") return GuiMsg{GuiMsg::Folder{optional_text()}};
  if (kind == "ports") {
    // name:port:pid, separated by blanks
    GuiMsg::Ports ports;
    std::istringstream entries(rest);
    std::string entry;
    while (entries >> entry) {
      // For "web:8080:4712", the first colon ends the name "web", the last colon starts the pid
      // 4712, and 8080 lies between them. An entry with one colon or none makes the whole message
      // invalid.
      auto first = entry.find(':'), second = entry.rfind(':');
      if (first == std::string::npos || second == first) return std::nullopt;
      ListeningPort port;
      port.name = entry.substr(0, first);
      // std::stoul throws on a field that is not a number, and message_from turns that into
      // nothing.
      port.port = static_cast<std::uint16_t>(std::stoul(entry.substr(first + 1, second - first - 1)));
      port.pid = static_cast<std::uint32_t>(std::stoul(entry.substr(second + 1)));
      ports.ports.push_back(std::move(port));
    }
    return GuiMsg{std::move(ports)};
  }
  return std::nullopt;
}

}  // namespace

// Linear search of kVerbs by exact, case-sensitive name.
Verb find_verb(std::string_view name) {
  for (const auto& [verb_name, verb] : kVerbs) {
    if (verb_name == name) return verb;
  }
  return nullptr;
}

std::optional<GuiMsg> message_from(const std::string& text) {
  // std::stoul reports a bad number by throwing invalid_argument or out_of_range, and both derive
  // from std::exception.
  try {
    return parse_message(text);
  } catch (const std::exception&) {
    return std::nullopt;  // a number that does not parse
  }
}

}  // namespace vardune::gui::probe
