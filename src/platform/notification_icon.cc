/*
 * Maps a notification-icon event code to a click report and, on a release only, to opening the
 * menu when that button's option is set; the middle button never opens it.
 */
#include "platform/notification_icon.h"

namespace vardune::platform {

IconAction icon_action(std::uint32_t event, bool menu_on_left_click, bool menu_on_right_click) {
  using Button = TrayClick::Button;
  namespace e = icon_event;
  switch (event) {
    case e::kLeftDown: return {TrayClick{Button::kLeft, false}, false};
    case e::kLeftUp: return {TrayClick{Button::kLeft, true}, menu_on_left_click};
    case e::kRightDown: return {TrayClick{Button::kRight, false}, false};
    case e::kRightUp: return {TrayClick{Button::kRight, true}, menu_on_right_click};
    case e::kMiddleDown: return {TrayClick{Button::kMiddle, false}, false};
    case e::kMiddleUp: return {TrayClick{Button::kMiddle, true}, false};
    // Every other code, double clicks and the shell's notifications included, gives no click and
    // no menu.
    default: return {};
  }
}

}  // namespace vardune::platform
