/*
 * Runs the test hook. A detached thread reads standard input one line at a time. It answers the
 * counter questions (frames, frame-wait, scans) from that thread, and queues each command that
 * needs the App as a closure that apply() runs on the UI thread during a frame. Queuing also wakes
 * the window through the repaint handle, so a hidden window still drains the queue. Verbs added by
 * add_test_verb are looked up under their own lock and then run like the other queued commands.
 */
#include "gui/test_hook.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "gui/app.h"
#include "gui/port_scan.h"
#include "gui/window_shell.h"

namespace vardune::gui {
namespace {

// Makes test_hook_reply write one whole line at a time, so answers written from the reader thread
// and from the UI thread cannot mix within a line.
std::mutex reply_mu;

// Guards the verb registry: add_test_verb writes it and the reader thread looks verbs up in it.
std::mutex verbs_mu;
// The registry is a function-local static, so it exists before the first add_test_verb whatever
// the order of static initialisation.
std::map<std::string, std::function<std::string(App&, const std::string&)>>& verbs() {
  static std::map<std::string, std::function<std::string(App&, const std::string&)>> registry;
  return registry;
}

// Every page not tested here reports "tunnels".
const char* page_name(const Page& page) {
  if (page.is<Page::Connect>()) return "connect";
  if (page.is<Page::Settings>()) return "settings";
  if (page.is<Page::NewTunnel>()) return "new-tunnel";
  if (page.is<Page::Detail>()) return "detail";
  return "tunnels";
}

// "msg KIND ARGS": a job's result message, built from text. Nothing when the line is not one.
std::optional<GuiMsg> message_from(const std::string& line) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  std::string rest;
  // rest is everything after the kind with leading blanks skipped: "tunnel-failed 7 no route"
  // gives kind "tunnel-failed" and rest "7 no route".
  std::getline(in >> std::ws, rest);
  // Splits rest into a leading number and the text after it: "7 no route" gives id 7 and text "no
  // route". A first word that is not a number returns false, so that kind falls through and the
  // message ends as nullopt.
  auto split_id = [&](std::uint64_t& id, std::string& text) {
    std::istringstream words(rest);
    if (!(words >> id)) return false;
    std::getline(words >> std::ws, text);
    return true;
  };
  // An empty rest becomes an absent value instead of an empty string.
  auto optional_text = [&]() { return rest.empty() ? std::nullopt : std::optional<std::string>(rest); };
  std::uint64_t id = 0;
  std::string text;
  if (kind == "tunnel-prepared" && split_id(id, text)) return GuiMsg{GuiMsg::TunnelPrepared{id, text}};
  if (kind == "tunnel-failed" && split_id(id, text)) return GuiMsg{GuiMsg::TunnelFailed{id, text}};
  if (kind == "share-failed" && split_id(id, text)) return GuiMsg{GuiMsg::ShareFailed{id, text, std::nullopt}};
  if (kind == "probe" && split_id(id, text)) {
    // A probe line holding only an id carries no text; any text after the id is kept as it is.
    return GuiMsg{GuiMsg::Probe{id, text.empty() ? std::nullopt : std::optional(text)}};
  }
  if (kind == "login-failed") return GuiMsg{GuiMsg::LoginFailed{rest}};
  if (kind == "server-info-error") return GuiMsg{GuiMsg::ServerInfo{rest}};
  if (kind == "linked") return GuiMsg{GuiMsg::Linked{true, rest}};
  if (kind == "link-failed") return GuiMsg{GuiMsg::Linked{false, rest}};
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
      // first and second are the first and last colon, so "web:8080:1234" gives name "web", port
      // 8080 and pid 1234. An entry with fewer than two colons rejects the whole message. A number
      // stoul cannot read throws, and handle() catches that.
      auto first = entry.find(':'), second = entry.rfind(':');
      if (first == std::string::npos || second == first) return std::nullopt;
      ListeningPort port;
      port.name = entry.substr(0, first);
      port.port = static_cast<std::uint16_t>(std::stoul(entry.substr(first + 1, second - first - 1)));
      port.pid = static_cast<std::uint32_t>(std::stoul(entry.substr(second + 1)));
      ports.ports.push_back(std::move(port));
    }
    // A "ports" line with no entries yields an empty list.
    return GuiMsg{std::move(ports)};
  }
  return std::nullopt;
}

}  // namespace

// Flushed at once, so a test reading the pipe sees each answer without waiting for the stdio
// buffer.
void test_hook_reply(const std::string& line) {
  std::lock_guard lock(reply_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void add_test_verb(std::string name, std::function<std::string(App& app, const std::string& rest)> handler) {
  std::lock_guard lock(verbs_mu);
  verbs()[std::move(name)] = std::move(handler);
}

std::unique_ptr<TestHook> TestHook::from_environment(RepaintHandle repaint) {
  const char* flag = std::getenv("VARDUNE_GUI_TEST_HOOK");
  // Only the exact value "1" turns the hook on; any other value, or no variable, gives nullptr.
  if (!flag || std::string(flag) != "1") return nullptr;
  std::unique_ptr<TestHook> hook(new TestHook(std::move(repaint)));
  // Lives as long as the process: the reader blocks on standard input until it closes.
  std::thread([raw = hook.get()] { raw->read_commands(); }).detach();
  return hook;
}

void TestHook::read_commands() {
  std::string line;
  while (std::getline(std::cin, line)) handle(line);
}

// The queue is unlocked before notify_repaint, so the window's wake-up never runs while mu_ is
// held.
void TestHook::on_ui(std::function<void(App&)> work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
  }
  notify_repaint(repaint_);
}

void TestHook::apply(App& app) {
  std::vector<std::function<void(App&)>> work;
  {
    std::lock_guard lock(mu_);
    // The queue is swapped out under the lock and its closures run unlocked, so the reader thread
    // can keep queuing meanwhile. Work queued during the run waits for the next apply.
    work.swap(pending_);
  }
  for (auto& w : work) w(app);
}

void TestHook::handle(const std::string& line) {
  // The verb is the line up to its first blank and rest is everything after that one blank, or
  // empty: "notice hello world" gives "notice" and "hello world".
  const std::string verb = line.substr(0, line.find(' '));
  const std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
  if (verb == "frames") {
    test_hook_reply("frames " + std::to_string(frames_drawn()));
  } else if (verb == "frame-wait") {
    // The last pass's, read as it stands: asking must not cause a pass of its own.
    const auto wait = frame_wait_asked();
    test_hook_reply("frame-wait " + (wait ? std::to_string(wait->count()) : std::string("none")));
  } else if (verb == "scans") {
    // Answered here, not in a frame: it must answer while no window exists.
    test_hook_reply("scans " + std::to_string(listening_port_scans()));
  } else if (verb == "notice" || verb == "error" || verb == "reopen") {
    // These three verbs answer "ok" only once the UI thread has applied them, so a test can rely
    // on the change being in the state.
    on_ui([verb, rest](App& app) {
      if (verb == "reopen") {
        Notice notice;
        notice.text = rest;
        notice.created = app.state.now();
        // A stopped folder tunnel: "Reopen" starts it again without any network of its own.
        spec::TunnelSpec spec;
        spec.target = spec::Folder{std::filesystem::temp_directory_path().string()};
        spec.name = rest;
        notice.reopen = Notice::Reopen{std::move(spec), TunnelKind::kFolder};
        app.state.notices.push_back(std::move(notice));
      } else {
        app.state.push_notice(rest, verb == "error");
      }
      test_hook_reply("ok");
    });
  } else if (verb == "msg") {
    std::optional<GuiMsg> message;
    try {
      message = message_from(rest);
    } catch (const std::exception&) {
      // Thrown by stoul for a field that is not a number or is too large.
      message.reset();  // a number that does not parse
    }
    if (!message) {
      test_hook_reply("bad msg");
      return;
    }
    // Through the jobs' own channel, so that the state applies it as it applies theirs.
    on_ui([message = std::move(*message)](App& app) mutable {
      app.state.results_tx.send(std::move(message));
      notify_repaint(app.state.repaint);
      test_hook_reply("ok");
    });
  } else if (verb == "state") {
    on_ui([](App& app) {
      // link reports the first share's link, and is empty when there are no shares.
      std::string last = app.state.shares.empty() ? "" : app.state.shares.front().link;
      test_hook_reply(std::string("state visible=") + (app.visible ? "1" : "0") +
                      " focused=" + (app.focused ? "1" : "0") + " placed=" + (app.place_frames == 0 ? "1" : "0") +
                      " page=" + page_name(app.state.page) +
                      " tray=" + (app.state.tray ? "1" : "0") + " hotkey=" + (app.state.hotkey_registered ? "1" : "0") +
                      " notices=" + std::to_string(app.state.notices.size()) + " shares=" + std::to_string(app.state.shares.size()) +
                      " started=" + std::to_string(app.state.next_id - 1) + " reopens=" +
                      std::to_string(std::count_if(app.state.notices.begin(), app.state.notices.end(),
                                                   [](const Notice& n) { return n.reopen.has_value(); })) +
                      " link=" + last + (app.state.connect_error ? " error: " + *app.state.connect_error : ""));
    });
  } else if (verb == "capture" || verb == "sync") {
    // Answered once the next frame has been drawn (and written, for a capture).
    capture_next_frame(verb == "capture" ? rest : "", [verb](bool ok) {
      // The number in the answer is the frame count read when the callback runs.
      test_hook_reply(ok ? verb + " " + std::to_string(frames_drawn()) : verb + " failed");
    });
    // Wakes the window so that the awaited frame is drawn even when nothing else asks for one.
    notify_repaint(repaint_);
  } else {
    std::function<std::string(App&, const std::string&)> handler;
    {
      std::lock_guard lock(verbs_mu);
      // The handler is copied out so that it can run after verbs_mu is released, on the UI thread.
      if (auto found = verbs().find(verb); found != verbs().end()) handler = found->second;
    }
    if (!handler) {
      test_hook_reply("unknown " + verb);
      return;
    }
    on_ui([handler, rest](App& app) { test_hook_reply(handler(app, rest)); });
  }
}

}  // namespace vardune::gui
