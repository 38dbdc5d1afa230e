#include "platform/tooltip_place.h"

#include <algorithm>

namespace vardune::platform {
namespace {

// Clear of the pointer's arrow, which hangs below and right of its hot spot.
constexpr int kRightGap = 12;
constexpr int kBelowGap = 20;
constexpr int kLeftGap = 8;
constexpr int kAboveGap = 8;

}  // namespace

PopupPlace tooltip_place(int pointer_x, int pointer_y, int width, int height, int screen_width, int screen_height) {
  int x = pointer_x + kRightGap;
  if (x + width > screen_width) x = pointer_x - kLeftGap - width;
  int y = pointer_y + kBelowGap;
  if (y + height > screen_height) y = pointer_y - kAboveGap - height;
  return on_screen(x, y, width, height, screen_width, screen_height);
}

PopupPlace on_screen(int x, int y, int width, int height, int screen_width, int screen_height) {
  return {std::clamp(x, 0, std::max(0, screen_width - width)), std::clamp(y, 0, std::max(0, screen_height - height))};
}

}  // namespace vardune::platform
