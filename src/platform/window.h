// The native side of the desktop window that its toolkit does not cover.
#pragma once

#include <optional>

struct GLFWwindow;

namespace vardune::platform {

struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

/// Keeps the window off the taskbar and the pager. Before each showing: desktops drop the hints
/// of a hidden window.
void set_flyout_hints(GLFWwindow* window);

/// Physical pixels per point of the window: the system's scaling of the monitor it is on, on
/// systems that scale per monitor (Windows at 125 %: 1.25); 1 elsewhere.
float content_scale(GLFWwindow* window);

/// The desktop's work area (the screen less its panels) in physical pixels, when the desktop
/// publishes one. On Windows an area that is the whole primary monitor counts as none: it says
/// nothing of where the notification area is.
std::optional<ScreenRect> work_area();

}  // namespace vardune::platform
