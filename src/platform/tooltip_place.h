// Where a tooltip goes next to the pointer, and how a popup keeps to the screen. Pure, so that
// every system checks it.
#pragma once

namespace vardune::platform {

struct PopupPlace {
  int x = 0, y = 0;
  bool operator==(const PopupPlace&) const = default;
};

/// The top-left corner of a `width` × `height` tooltip for the pointer at (`pointer_x`,
/// `pointer_y`) on a screen of `screen_width` × `screen_height`: right of and below the pointer,
/// or left of it near the right edge and above it near the bottom edge, so that the tooltip never
/// lies under the pointer (the pointer would leave the icon for it, and the tooltip would go) and
/// stays on the screen.
PopupPlace tooltip_place(int pointer_x, int pointer_y, int width, int height, int screen_width, int screen_height);

/// (`x`, `y`) moved just enough that a `width` × `height` popup there lies on the screen (at its
/// top or left edge when it is larger than the screen).
PopupPlace on_screen(int x, int y, int width, int height, int screen_width, int screen_height);

}  // namespace vardune::platform
