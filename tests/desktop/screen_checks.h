// Checks of the desktop window on screen shared by its tests: palette colours as painted, a
// window that is shown and placed, clicks at window positions, the frame count at rest, and
// screenshots kept for a person to look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "desktop/desktop.h"
#include "gui/message_window.h"
#include "gui/palette.h"

#undef Status

namespace vardune::gui::testing {

inline constexpr int kWidth = 396, kHeight = 704;

// What a colour of the palette looks like painted over an opaque one.
inline Screen::Pixel over(Color top, Color under) {
  auto mix = [&](int p, int u) { return static_cast<int>(p + u * (255 - top.a) / 255.0 + 0.5); };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}

inline ::testing::AssertionResult near(Screen::Pixel actual, Screen::Pixel expected, int tolerance = 2) {
  if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
      std::abs(actual.b - expected.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel (" << actual.r << ", " << actual.g << ", " << actual.b
                                       << ") expected (" << expected.r << ", " << expected.g << ", " << expected.b
                                       << ")";
}

inline Screen::Pixel solid(Color c) { return {c.r, c.g, c.b}; }

// Screenshots land in VARDUNE_SCREENSHOT_DIR, when it is set, for a person to look at (and for the
// pictures under docs/): the whole screen, or the part from (x, y) of the given size.
inline void keep(const Screen& screen, const std::string& name, std::optional<XServer::Geometry> part = std::nullopt) {
  const char* dir = std::getenv("VARDUNE_SCREENSHOT_DIR");
  if (!dir) return;
  if (!part) {
    screen.write_png(std::filesystem::path(dir) / name);
    return;
  }
  Screen cut;
  cut.width = part->width;
  cut.height = part->height;
  for (int y = 0; y < part->height; ++y) {
    for (int x = 0; x < part->width; ++x) {
      Screen::Pixel p = screen.at(part->x + x, part->y + y);
      cut.rgb.insert(cut.rgb.end(), {static_cast<std::uint8_t>(p.r), static_cast<std::uint8_t>(p.g),
                                     static_cast<std::uint8_t>(p.b)});
    }
  }
  cut.write_png(std::filesystem::path(dir) / name);
}

struct Shown {
  XServer& x;
  Desktop& desktop;
  Window window = 0;
  XServer::Geometry at{};

  // Waits until the window is on screen, placed and has the keyboard focus; false when it never
  // gets there.
  bool wait() {
    window = desktop.window();
    if (!window || !eventually([&] { return x.viewable(window); })) return false;
    if (!eventually([&] { return desktop.state("placed") == "1" && desktop.state("focused") == "1"; })) return false;
    desktop.sync();
    at = x.geometry(window);
    return true;
  }
  void click(int wx, int wy) {
    x.xdotool({"mousemove", std::to_string(at.x + wx), std::to_string(at.y + wy), "click", "1"});
  }
  Screen::Pixel pixel(const Screen& screen, int wx, int wy) const { return screen.at(at.x + wx, at.y + wy); }
};

// The frame count once the window has stopped drawing (unchanged for 300 ms; the questions asked
// before cause a frame or two themselves); 0 when it never stops within kPatience.
inline std::uint64_t settled_frames(Desktop& desktop) {
  std::uint64_t count = desktop.frames();
  bool settled = eventually([&] {
    std::this_thread::sleep_for(300ms);
    std::uint64_t now = desktop.frames();
    bool same = now == count;
    count = now;
    return same;
  });
  return settled ? count : 0;
}

// The small window in which a start without a terminal says why its link was not handed over:
// waits until it is on screen and drawn (its "Close" button in the primary colour), keeps a
// picture of it, and closes it as a window manager does on Alt+F4. False when it never shows.
inline bool close_message_window(XServer& x, const std::string& picture) {
  std::optional<Window> window;
  if (!eventually([&] { return (window = x.find_window("vardune message", "dev.vardune.cli")) && x.viewable(*window); })) {
    return false;
  }
  const auto drawn = [&] {
    const XServer::Geometry g = x.geometry(*window);
    if (g.width != kMessageWindowWidth || g.height != kMessageWindowHeight) return false;
    const Screen screen = x.screenshot();
    for (int y = g.y; y < g.y + g.height; ++y) {
      for (int px = g.x; px < g.x + g.width; ++px) {
        if (near(screen.at(px, y), solid(PRIMARY), 1)) return true;
      }
    }
    return false;
  };
  if (!eventually(drawn)) return false;
  keep(x.screenshot(), picture, x.geometry(*window));
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = *window;
  close.xclient.message_type = XInternAtom(x.display(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), *window, False, NoEventMask, &close);
  XFlush(x.display());
  return true;
}

}  // namespace vardune::gui::testing
