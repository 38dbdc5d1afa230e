// The desktop between two windows: without a tray icon the window can be closed while the program
// keeps running, and then no frame drains the jobs' results. This wait does it instead until a
// shell command opens a window again or the program leaves.
#pragma once

#include <string_view>

#include "base/channel.h"
#include "gui/app_state.h"
#include "gui/effects.h"
#include "gui/shell.h"

namespace vardune::gui {

/// What the state does outside while no window exists: the system's browser and clipboard (only
/// recorded browser openings when `record_only`, as under the tests' hook); nothing to close.
class WindowlessEffects final : public SystemEffects {
 public:
  explicit WindowlessEffects(bool record_only) : record_only_(record_only) {}
  bool open_url(std::string_view url) override;
  void close_window() override {}
  void request_repaint() override {}

 private:
  bool record_only_;
};

enum class WindowlessEnd {
  /// Toggle, Show or Activate (whose link has been opened in the state): open a window.
  kReopen,
  /// Quit, the state's own decision to leave (an installed update), or a shell channel that ended.
  kQuit,
};

/// Blocks the calling (UI) thread while no window exists. The port scan is switched off; every
/// job result is applied to `state` as it arrives, woken through `state.repaint`, whose wake-up
/// this installs and removes again before it returns.
WindowlessEnd wait_without_window(AppState& state, Receiver<ShellCommand>& shell, Effects& effects);

}  // namespace vardune::gui
