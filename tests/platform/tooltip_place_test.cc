#include "platform/tooltip_place.h"

#include <gtest/gtest.h>

namespace vardune::platform {
namespace {

// A 90 × 30 tooltip on a 1280 × 800 screen. Under the pointer it would take the pointer off the
// icon, and go, and come back: a tooltip nobody can read.
TEST(TooltipPlaceTest, BesideThePointerNeverUnderItAndOnTheScreen) {
  constexpr int kW = 90, kH = 30, kScreenW = 1280, kScreenH = 800;
  struct Case {
    int x, y;
    PopupPlace want;
    const char* why;
  } cases[] = {
      {400, 300, {412, 320}, "room everywhere: right of and below the pointer"},
      {1262, 300, {1164, 320}, "near the right edge: left of it"},
      {400, 784, {412, 746}, "near the bottom edge: above it"},
      {1262, 784, {1164, 746}, "a tray at the bottom right: left of and above it"},
      {1279, 799, {1181, 761}, "the very corner"},
      {0, 0, {12, 20}, "the top left corner"},
      {1178, 750, {1190, 770}, "exactly room for it to the right and below"},
      {1179, 751, {1081, 713}, "one pixel less room each way"},
  };
  for (const Case& c : cases) {
    const PopupPlace at = tooltip_place(c.x, c.y, kW, kH, kScreenW, kScreenH);
    EXPECT_EQ(at, c.want) << c.why << ": got " << at.x << "," << at.y;
    const bool under = c.x >= at.x && c.x < at.x + kW && c.y >= at.y && c.y < at.y + kH;
    EXPECT_FALSE(under) << c.why;
    EXPECT_TRUE(at.x >= 0 && at.y >= 0 && at.x + kW <= kScreenW && at.y + kH <= kScreenH) << c.why;
  }
}

}  // namespace
}  // namespace vardune::platform
