// Effects: what the desktop's state does to the world outside the process and the window, kept
// behind one small interface so that the state can be driven without a display. The window
// supplies one per open window; tests supply a recording one.
#pragma once

#include <string_view>

namespace vardune::gui {

class Effects {
 public:
  virtual ~Effects() = default;
  /// Opens `url` in the default browser, in a new tab. Callers pass only http(s) URLs
  /// (AppState::open_web_url checks that). False when the browser could not be started.
  virtual bool open_url(std::string_view url) = 0;
  /// Puts `text` on the system clipboard; false when the clipboard did not take it.
  virtual bool copy_to_clipboard(std::string_view text) = 0;
  /// Asks the window to close (it closes instead of hiding once AppState::quitting is set).
  virtual void close_window() = 0;
  /// Asks the window for another frame as soon as possible (UI thread).
  virtual void request_repaint() = 0;
};

/// Opens URLs and fills the clipboard through the system's own services; the window adds the
/// two window commands.
class SystemEffects : public Effects {
 public:
  bool open_url(std::string_view url) override;
  bool copy_to_clipboard(std::string_view text) override;
};

}  // namespace vardune::gui
