#include "platform/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// The two native accessors of the toolkit's X11 back-end (its native header would also pull in
// the RandR headers).
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

#include <vector>

namespace vardune::platform {
namespace {

// Reads a 32-bit cardinal array property of `window`; empty when it is missing.
std::vector<long> cardinals(Display* display, Window window, const char* name) {
  Atom property = XInternAtom(display, name, True);
  if (property == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && data) {
    // Xlib hands 32-bit items back as longs.
    auto* items = reinterpret_cast<long*>(data);
    values.assign(items, items + count);
  }
  if (data) XFree(data);
  return values;
}

}  // namespace

void set_flyout_hints(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  Window id = glfwGetX11Window(window);
  if (!display || !id) return;
  Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  Atom hints[] = {XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                  XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
  XChangeProperty(display, id, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 2);
  XFlush(display);
}

// The window keeps to the pixel sizes of its points here: X servers have no per-monitor scale.
float content_scale(GLFWwindow*) { return 1.0f; }

std::optional<ScreenRect> work_area() {
  Display* display = glfwGetX11Display();
  if (!display) return std::nullopt;
  Window root = DefaultRootWindow(display);
  std::vector<long> area = cardinals(display, root, "_NET_WORKAREA");
  std::vector<long> current = cardinals(display, root, "_NET_CURRENT_DESKTOP");
  std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current[0]);
  if (area.size() < (desktop + 1) * 4) desktop = 0;
  if (area.size() < 4) return std::nullopt;
  const long* a = &area[desktop * 4];
  if (a[2] <= 0 || a[3] <= 0) return std::nullopt;
  return ScreenRect{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[0] + a[2]),
                    static_cast<int>(a[1] + a[3])};
}

}  // namespace vardune::platform
