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
#include "gui/effects.h"
#include "gui/shell.h"
#include "gui/window_shell.h"

namespace vardune::gui {

/// The window's side of the state's effects: the system's browser and clipboard, and this window.
/// Under the test probe URLs are only recorded, so tests never start a browser; clipboard texts are
/// recorded and copied (to the tests' private X server).
class WindowEffects final : public SystemEffects {
 public:
  WindowEffects(WindowControl& window, bool record_only) : window_(window), record_only_(record_only) {}
  bool open_url(std::string_view url) override;
  bool copy_to_clipboard(std::string_view text) override;
  void close_window() override { window_.close(); }
  void request_repaint() override { window_.request_frame(); }

  std::vector<std::string> opened_urls;
  std::vector<std::string> copied;

 private:
  WindowControl& window_;
  bool record_only_;
};

class App final : public WindowApp {
 public:
  App(WindowControl& window, AppState& state, Receiver<ShellCommand>& shell, bool record_effects);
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
  /// When the shown window last lost the focus.
  Instant focus_lost_at{};
  bool show_pending = false;
  std::uint8_t place_frames = 3;
  /// What the state and the pages do outside the window.
  WindowEffects effects;

 private:
  void show(WindowControl& window);
  void place(WindowControl& window);
  WindowControl& window_;
};

/// Sets the window up (fonts, look, the logo) and builds its window object. Consumes the state's
/// `start_hidden`. With `record_effects` (under the test probe) URLs are only recorded.
std::unique_ptr<App> create_app(WindowControl& window, const RepaintHandle& repaint, AppState& state,
                                Receiver<ShellCommand>& shell, bool record_effects = false);

}  // namespace vardune::gui
