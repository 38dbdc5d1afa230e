// The Windows desktop's decisions that do not need Windows to check: whether the console goes,
// and what the notification-area icon's events do.
#include <gtest/gtest.h>

#include "platform/console_detach.h"
#include "platform/notification_icon.h"

namespace vardune::platform {
namespace {

// console_is_own takes the count of processes attached to the console: 0 or 1 means the console is
// this process's alone, any count of 2 or more means others share it.
TEST(ConsoleDetachTest, OnlyAConsoleOfItsOwnIsLetGo) {
  struct Case {
    unsigned attached;
    bool own;
    const char* why;
  };
  const Case cases[] = {
      {0, true, "no console, or the count could not be read"},
      {1, true, "Explorer, a link or the Run key made the console for this process"},
      {2, false, "a shell shares it"},
      {3, false, "a shell and another program share it"},
      {40, false, "the count is the whole list even when the room was for two"},
  };
  for (const Case& c : cases) EXPECT_EQ(console_is_own(c.attached), c.own) << c.attached << ": " << c.why;
}

// Only a left or right button's up event opens the menu, and only when that button's flag asks for
// it; down events report the click as not released, the middle button never opens it, and every
// other event gives the empty action.
TEST(NotificationIconTest, ReleasesReportClicksAndOpenTheMenuAsAsked) {
  using B = TrayClick::Button;
  namespace e = icon_event;
  struct Case {
    std::uint32_t event;
    bool menu_on_left, menu_on_right;
    IconAction expected;
  };
  const Case cases[] = {
      {e::kLeftDown, true, true, {TrayClick{B::kLeft, false}, false}},
      {e::kLeftUp, true, true, {TrayClick{B::kLeft, true}, true}},
      {e::kLeftUp, false, true, {TrayClick{B::kLeft, true}, false}},
      {e::kRightDown, true, true, {TrayClick{B::kRight, false}, false}},
      {e::kRightUp, true, true, {TrayClick{B::kRight, true}, true}},
      {e::kRightUp, true, false, {TrayClick{B::kRight, true}, false}},
      {e::kMiddleDown, true, true, {TrayClick{B::kMiddle, false}, false}},
      {e::kMiddleUp, true, true, {TrayClick{B::kMiddle, true}, false}},
      // What the shell sends around a click must not open the menu a second time.
      {e::kSelect, true, true, {}},
      {e::kKeySelect, true, true, {}},
      {e::kContextMenu, true, true, {}},
      {e::kLeftDoubleClick, true, true, {}},
      {e::kRightDoubleClick, true, true, {}},
      {e::kMouseMove, true, true, {}},
      {e::kPopupOpen, true, true, {}},
      {e::kPopupClose, true, true, {}},
      {0, true, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(icon_action(c.event, c.menu_on_left, c.menu_on_right), c.expected)
        << std::hex << c.event << " left menu " << c.menu_on_left << " right menu " << c.menu_on_right;
  }
}

}  // namespace
}  // namespace vardune::platform
