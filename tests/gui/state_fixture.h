// A desktop state with no window and no runtime: effects are recorded, jobs are kept instead of
// started, the clock moves only when the test moves it, and the settings live in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "support/settings_home.h"

namespace vardune::gui::testing {

struct RecordingEffects : Effects {
  std::vector<std::string> opened;
  std::vector<std::string> copied;
  int closes = 0;
  int repaints = 0;
  bool clipboard_works = true;

  bool open_url(std::string_view url) override {
    opened.emplace_back(url);
    return true;
  }
  bool copy_to_clipboard(std::string_view text) override {
    copied.emplace_back(text);
    return clipboard_works;
  }
  void close_window() override { ++closes; }
  void request_repaint() override { ++repaints; }
};

struct KeepingSpawner : Spawner {
  std::vector<Job> jobs;
  void spawn(Job job, Reporter) override { jobs.push_back(std::move(job)); }

  template <class J>
  std::vector<J*> all() {
    std::vector<J*> found;
    for (auto& j : jobs) {
      if (auto* p = std::get_if<J>(&j)) found.push_back(p);
    }
    return found;
  }
};

inline const std::string kServer = "https://relay.test";
inline const std::string kShareCode = "demo-abcdefghijklmnopqrstuvwxyz";  // a name and 26 characters

/// A share link for `code` on the test server.
inline std::string share_url(const std::string& code = kShareCode) { return kServer + "/@vardune/connect/" + code; }

class StateTest : public ::testing::Test {
 protected:
  /// Settings of a linked device on kServer.
  static constexpr const char* kLinkedConfig =
      R"({"server_url": "https://relay.test", "device_token": "tok", "accept_invalid_certs": false,)"
      R"( "update_checked_at": 0, "update_latest": null})";

  StateTest() { home.write_config(kLinkedConfig); }

  /// The state, built on first use so that a test can write other settings first.
  AppState& state() {
    if (!state_) {
      state_ = std::make_unique<AppState>(spawner, RepaintHandle(), [this] { return now; });
    }
    return *state_;
  }
  void send(GuiMsg msg) { state().results_tx.send(std::move(msg)); }
  void drain() { state().drain_results(effects); }
  void deliver(GuiMsg msg) {
    send(std::move(msg));
    drain();
  }
  /// Starts an http tunnel to 127.0.0.1:`port` and returns its id.
  std::uint64_t start_http(std::uint16_t port = 3000) {
    spec::TunnelSpec spec;
    spec.target = spec::TargetAddr{.host = "127.0.0.1", .port = port, .tls = false};
    return state().start_tunnel(TunnelKind::kHttp, spec);
  }
  std::vector<std::string> notice_texts() {
    std::vector<std::string> out;
    for (const auto& n : state().notices) out.push_back((n.error ? "error: " : "") + n.text);
    return out;
  }

  vardune::testing::SettingsHome home;
  std::shared_ptr<KeepingSpawner> spawner = std::make_shared<KeepingSpawner>();
  RecordingEffects effects;
  Instant now = Instant(std::chrono::hours(1));

 private:
  std::unique_ptr<AppState> state_;
};

}  // namespace vardune::gui::testing
