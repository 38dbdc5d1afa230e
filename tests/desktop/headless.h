// A toolkit context without a display or renderer: fonts built, frames run with synthetic input,
// so the window's widgets can be measured and clicked in a unit test.
#pragma once

#include <imgui.h>

#include <functional>

namespace vardune::gui::testing {

class Headless {
 public:
  Headless();
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  /// Runs one frame: `draw` inside a window covering the whole 396 × 704 display.
  void frame(const std::function<void()>& draw);

  void mouse_at(ImVec2 position) { ImGui::GetIO().MousePos = position; }
  void mouse_down(bool down) { ImGui::GetIO().MouseDown[0] = down; }
  /// Holds Escape down for the next frame only.
  void press_escape() { escape_ = true; }
  void type(const char* text) { ImGui::GetIO().AddInputCharactersUTF8(text); }

  /// Presses and releases the primary button at `position` over two frames of `draw`.
  void click(ImVec2 position, const std::function<void()>& draw);

 private:
  ImGuiContext* context_;
  bool escape_ = false;
};

}  // namespace vardune::gui::testing
