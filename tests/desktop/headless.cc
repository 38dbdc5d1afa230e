/*
 * Keeps one toolkit context with a fixed display size, a 1/60 s frame time and a built font atlas;
 * each frame wraps the caller's draw in a borderless window covering the display, and click spans
 * two frames, pressed then released. Escape is mapped to key 256.
 */
#include "desktop/headless.h"

#include "gui/look.h"

namespace vardune::gui::testing {

namespace {
constexpr int kEscapeKey = 256;
}

Headless::Headless() : context_(ImGui::CreateContext()) {
  install_look();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
  io.DeltaTime = 1.0f / 60;
  io.KeyMap[ImGuiKey_Escape] = kEscapeKey;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  // (-1, -1) means no known pointer, so nothing is hovered until mouse_at moves it.
  io.MousePos = ImVec2(-1, -1);
}

Headless::~Headless() { ImGui::DestroyContext(context_); }

void Headless::frame(const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  // Escape is held for this frame and cleared at once, so one press_escape reaches exactly one
  // frame.
  io.KeysDown[kEscapeKey] = escape_;
  escape_ = false;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  draw();
  ImGui::End();
  ImGui::Render();
  // Typed characters the frame did not read are dropped, so text from type reaches only the next
  // frame.
  io.InputQueueCharacters.resize(0);
}

void Headless::click(ImVec2 position, const std::function<void()>& draw) {
  mouse_at(position);
  mouse_down(true);
  frame(draw);
  mouse_down(false);
  frame(draw);
}

}  // namespace vardune::gui::testing
