// The window object: one per opened window. Its two per-frame operations apply the shell's
// commands, the jobs' results and the flyout's visibility rules (logic), and draw the frame: the
// border, the top bar, the page and the notices (ui).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/channel.h"
#include "gui/app_state.h"
#include "gui/shell.h"
#include "gui/test_hook.h"
#include "gui/window_shell.h"

namespace vardune::gui {

class App final : public WindowApp {
 public:
  App(WindowControl& window, AppState& state, Receiver<ShellCommand>& shell);
  ~App() override;

  void logic(WindowControl& window) override;
  void ui(WindowControl& window) override;

  /// Hides the window: with a tray icon it disappears, without one it is minimised (it stays
  /// "visible" then, so that the next toggle brings it back).
  void hide_or_minimise(WindowControl& window);

  std::uintptr_t logo = 0;
  AppState& state;
  Receiver<ShellCommand>& shell;
  /// The detail page's QR codes: tunnel id → (encoded text, texture).
  std::unordered_map<std::uint64_t, std::pair<std::string, std::uintptr_t>> qr_textures;
  bool visible = false;
  bool focused = false;
  bool was_focused = false;
  bool show_pending = false;
  std::uint8_t place_frames = 3;
  /// Test-only commands (see test_hook.h); nullptr in normal runs.
  TestHook* test_hook = nullptr;

 private:
  void show(WindowControl& window);
  void place(WindowControl& window);
  WindowControl& window_;
};

/// Sets the window up (fonts, look, the logo) and builds its window object. Consumes the state's
/// `start_hidden`.
std::unique_ptr<App> create_app(WindowControl& window, const RepaintHandle& repaint, AppState& state,
                                Receiver<ShellCommand>& shell);

}  // namespace vardune::gui
