#include "gui/test_hook.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "gui/app.h"
#include "gui/window_shell.h"

namespace vardune::gui {
namespace {

std::mutex reply_mu;

std::mutex verbs_mu;
std::map<std::string, std::function<std::string(App&, const std::string&)>>& verbs() {
  static std::map<std::string, std::function<std::string(App&, const std::string&)>> registry;
  return registry;
}

const char* page_name(const Page& page) {
  if (page.is<Page::Connect>()) return "connect";
  if (page.is<Page::Settings>()) return "settings";
  if (page.is<Page::NewTunnel>()) return "new-tunnel";
  if (page.is<Page::Detail>()) return "detail";
  return "tunnels";
}

}  // namespace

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
    work.swap(pending_);
  }
  for (auto& w : work) w(app);
}

void TestHook::handle(const std::string& line) {
  const std::string verb = line.substr(0, line.find(' '));
  const std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
  if (verb == "frames") {
    test_hook_reply("frames " + std::to_string(frames_drawn()));
  } else if (verb == "notice" || verb == "error" || verb == "reopen") {
    on_ui([verb, rest](App& app) {
      if (verb == "reopen") {
        Notice notice;
        notice.text = rest;
        notice.created = app.state.now();
        // A stopped folder tunnel: "Reopen" starts it again without any network of its own.
        tunnel::TunnelSpec spec;
        spec.target = tunnel::Folder{std::filesystem::temp_directory_path().string()};
        spec.name = rest;
        notice.reopen = Notice::Reopen{std::move(spec), TunnelKind::kFolder};
        app.state.notices.push_back(std::move(notice));
      } else {
        app.state.push_notice(rest, verb == "error");
      }
      test_hook_reply("ok");
    });
  } else if (verb == "state") {
    on_ui([](App& app) {
      std::string last = app.state.shares.empty() ? "" : app.state.shares.front().link;
      test_hook_reply(std::string("state visible=") + (app.visible ? "1" : "0") + " page=" + page_name(app.state.page) +
                      " tray=" + (app.state.tray ? "1" : "0") + " hotkey=" + (app.state.hotkey_registered ? "1" : "0") +
                      " notices=" + std::to_string(app.state.notices.size()) + " shares=" + std::to_string(app.state.shares.size()) +
                      " link=" + last + (app.state.connect_error ? " error: " + *app.state.connect_error : ""));
    });
  } else if (verb == "capture" || verb == "sync") {
    // Answered once the next frame has been drawn (and written, for a capture).
    capture_next_frame(verb == "capture" ? rest : "", [verb](bool ok) {
      test_hook_reply(ok ? verb + " " + std::to_string(frames_drawn()) : verb + " failed");
    });
    notify_repaint(repaint_);
  } else {
    std::function<std::string(App&, const std::string&)> handler;
    {
      std::lock_guard lock(verbs_mu);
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
