#include "platform/window.h"

#include <windows.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

namespace vardune::platform {

void set_flyout_hints(GLFWwindow* window) {
  HWND hwnd = glfwGetWin32Window(window);
  if (!hwnd) return;
  // A tool window has no taskbar button and stays out of Alt+Tab.
  LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  const LONG_PTR wanted = (style | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
  if (wanted == style) return;
  ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, wanted);
  ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

float content_scale(GLFWwindow* window) {
  // The toolkit makes the process aware of each monitor's scale, so that the system never
  // stretches (and blurs) the window's pixels; the window scales itself instead.
  float x = 1, y = 1;
  glfwGetWindowContentScale(window, &x, &y);
  return x > 0 ? x : 1.0f;
}

std::optional<ScreenRect> work_area() {
  // The primary monitor's area less the taskbar, where the notification area is; in physical
  // pixels, since the process is DPI aware.
  RECT area{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return std::nullopt;
  if (area.right <= area.left || area.bottom <= area.top) return std::nullopt;
  // An area that is the whole monitor keeps nothing clear of the notification area (a taskbar
  // that hides itself; wine on an X server whose desktop publishes no work area, where the
  // window then covered the icon): it counts as no area, and the window leaves room for one.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor) &&
      ::EqualRect(&monitor.rcMonitor, &area)) {
    return std::nullopt;
  }
  return ScreenRect{area.left, area.top, area.right, area.bottom};
}

}  // namespace vardune::platform
