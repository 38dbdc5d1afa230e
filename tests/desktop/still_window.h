// Stand-ins for drawing the pages on a toolkit context without a display: a window that does
// nothing but note the textures it was given, and a spawner that starts no jobs.
#pragma once

#include <cstdint>
#include <vector>

#include "gui/jobs.h"
#include "gui/window_shell.h"

namespace vardune::gui::testing {

class StillWindow final : public WindowControl {
 public:
  struct Upload {
    int width = 0, height = 0;
    bool nearest = false;
  };
  std::vector<Upload> uploads;
  std::vector<std::uintptr_t> freed;

  void close() override {}
  void cancel_close() override {}
  void show() override {}
  void hide() override {}
  void minimise() override {}
  void unminimise() override {}
  void focus() override {}
  void move(float, float) override {}
  void request_frame(std::chrono::milliseconds) override {}
  void redraw() override {}
  std::function<void()> waker() override { return [] {}; }
  bool can_be_seen() const override { return true; }
  bool focused() const override { return true; }
  bool close_requested() const override { return false; }
  std::optional<std::pair<float, float>> monitor_size() const override { return std::nullopt; }
  float pixels_per_point() const override { return 1; }
  std::uintptr_t upload_texture(const std::uint8_t*, int width, int height, bool nearest) override {
    uploads.push_back({width, height, nearest});
    return uploads.size();
  }
  void free_texture(std::uintptr_t texture) override { freed.push_back(texture); }
};

class NoJobs final : public Spawner {
 public:
  void spawn(Job, Reporter) override {}
};

}  // namespace vardune::gui::testing
