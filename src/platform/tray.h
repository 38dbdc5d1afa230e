// The notification-area icon of the desktop window, with its popup menu and tooltip.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vardune::platform {

struct TrayClick {
  enum class Button { kLeft, kRight, kMiddle };
  Button button = Button::kLeft;
  /// Released (the end of a click) rather than pressed.
  bool released = false;
  bool operator==(const TrayClick&) const = default;
};

struct TrayMenuItem {
  std::string text;
  bool separator = false;
};

struct TrayOptions {
  /// Square RGBA icon (not premultiplied), `icon_size` pixels a side.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  /// The menu opens when this button is released on the icon, after the click is reported. The
  /// left button has a click of its own (the desktop shows or hides its window with it).
  bool menu_on_left_click = false;
  bool menu_on_right_click = true;
  /// TrueType data for the menu and the tooltip; must outlive the tray.
  std::span<const unsigned char> font;
  /// Both run on a thread of the tray, one event at a time.
  std::function<void(const TrayClick&)> on_click;
  std::function<void(const std::string& item_id)> on_menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  /// The id of each menu entry, in the order given (empty for separators).
  virtual const std::vector<std::string>& item_ids() const = 0;
  /// The icon is in a notification area now. Any thread.
  virtual bool docked() const = 0;
};

/// Puts the icon into the desktop's notification area. When there is none yet (a panel that starts
/// after the program), or the one there goes away, the icon waits and docks into the next one
/// that appears. Fails when the icon cannot be made or there is no desktop session to wait in.
Result<std::unique_ptr<Tray>> create_tray(TrayOptions options);

}  // namespace vardune::platform
