#include "gui/test_hook.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "gui/app.h"
#include "gui/window_shell.h"

namespace vardune::gui {
namespace {

std::mutex reply_mu;

const char* page_name(const Page& page) {
  if (std::holds_alternative<Page::Connect>(page.value)) return "connect";
  if (std::holds_alternative<Page::Settings>(page.value)) return "settings";
  if (std::holds_alternative<Page::NewTunnel>(page.value)) return "new-tunnel";
  if (std::holds_alternative<Page::Detail>(page.value)) return "detail";
  return "tunnels";
}

}  // namespace

void test_hook_reply(const std::string& line) {
  std::lock_guard lock(reply_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
      Notice notice;
      notice.text = rest;
      notice.error = verb == "error";
      if (verb == "reopen") notice.reopen.emplace(tunnel::TunnelSpec{}, TunnelKind::Http);
      app.state.notices.push_back(std::move(notice));
      test_hook_reply("ok");
    });
  } else if (verb == "state") {
    on_ui([](App& app) {
      std::string last = app.state.opened_links.empty() ? "" : app.state.opened_links.back();
      test_hook_reply(std::string("state visible=") + (app.visible ? "1" : "0") + " page=" + page_name(app.state.page) +
                      " tray=" + (app.state.tray ? "1" : "0") + " hotkey=" + (app.state.hotkey_registered ? "1" : "0") +
                      " notices=" + std::to_string(app.state.notices.size()) + " link=" + last);
    });
  } else if (verb == "capture" || verb == "sync") {
    // Answered once the next frame has been drawn (and written, for a capture).
    capture_next_frame(verb == "capture" ? rest : "", [verb](bool ok) {
      test_hook_reply(ok ? verb + " " + std::to_string(frames_drawn()) : verb + " failed");
    });
    notify_repaint(repaint_);
  } else {
    test_hook_reply("unknown " + verb);
  }
}

}  // namespace vardune::gui
