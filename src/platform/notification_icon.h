// What a mouse event on the Windows notification-area icon means for the tray: which click it
// reports and whether the icon's menu opens. Kept apart from the window procedure so that every
// build checks it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/tray.h"

namespace vardune::platform {

/// The event codes the shell sends to an icon's window (the low word of the message's lParam).
namespace icon_event {
inline constexpr std::uint32_t kContextMenu = 0x007B;  // WM_CONTEXTMENU
inline constexpr std::uint32_t kMouseMove = 0x0200;
inline constexpr std::uint32_t kLeftDown = 0x0201;
inline constexpr std::uint32_t kLeftUp = 0x0202;
inline constexpr std::uint32_t kLeftDoubleClick = 0x0203;
inline constexpr std::uint32_t kRightDown = 0x0204;
inline constexpr std::uint32_t kRightUp = 0x0205;
inline constexpr std::uint32_t kRightDoubleClick = 0x0206;
inline constexpr std::uint32_t kMiddleDown = 0x0207;
inline constexpr std::uint32_t kMiddleUp = 0x0208;
inline constexpr std::uint32_t kSelect = 0x0400;     // NIN_SELECT
inline constexpr std::uint32_t kKeySelect = 0x0401;  // NIN_KEYSELECT
inline constexpr std::uint32_t kPopupOpen = 0x0406;  // NIN_POPUPOPEN (pointer rests on the icon)
inline constexpr std::uint32_t kPopupClose = 0x0407;
}  // namespace icon_event

struct IconAction {
  /// The click to report, first.
  std::optional<TrayClick> click;
  /// Then the menu opens.
  bool open_menu = false;
  bool operator==(const IconAction&) const = default;
};

/// The action for one event code: presses and releases of the three buttons are reported as
/// clicks, and a release opens the menu when the options ask for it for that button. Double
/// clicks, the pointer's comings and goings, the shell's own select and context-menu
/// notifications (which follow a release already handled) do nothing.
IconAction icon_action(std::uint32_t event, bool menu_on_left_click, bool menu_on_right_click);

}  // namespace vardune::platform
