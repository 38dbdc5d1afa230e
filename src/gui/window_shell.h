// The native window and its event loop around the toolkit: opens one borderless window, runs the
// program's two per-frame operations on the UI thread, and draws a frame only when something asks
// for one (input, a wake-up from another thread, or a delayed request), so an idle window sleeps.
// After input or a wake-up it keeps building frames until one changes nothing, and puts a frame on
// screen only when it differs from the one shown. A window that cannot be seen (hidden, minimised)
// draws nothing and keeps no timer: a wake-up only runs the program's logic, which takes in what
// happened, so that the first frame after it is shown again is current.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vardune::gui {

struct PointRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PointRect&) const = default;
};

struct WindowOptions {
  std::string title;
  /// The window class that desktops group and match windows by.
  std::string app_id;
  /// Square RGBA window icon, `icon_size` pixels a side.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
  /// Inner size in points; the window cannot be resized.
  float width = 0, height = 0;
  /// Outer position in points; the shell's default placement without it.
  std::optional<std::pair<float, float>> position;
  bool visible = true;
};

/// What the program can ask of its window, and what the window reports for the current frame.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void close() = 0;
  virtual void cancel_close() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  virtual void focus() = 0;
  virtual void move(float x, float y) = 0;
  /// A frame after `delay`, or as soon as possible.
  virtual void request_frame(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
  /// The frame of the pass under way is put on screen even when it looks like the one shown, as
  /// after the window's pixels were lost: for whoever reads the picture back after the pass.
  virtual void redraw() = 0;
  /// A wake-up that any thread may call: the window runs a frame as soon as it can. It does
  /// nothing once the window has closed.
  virtual std::function<void()> waker() = 0;

  /// Shown and not minimised. Only such a window draws: while it cannot be seen the shell still
  /// runs the program's per-frame logic when woken, but builds and draws no frame.
  virtual bool can_be_seen() const = 0;
  virtual bool focused() const = 0;
  /// The user asked to close the window (window manager, Alt+F4) in this frame.
  virtual bool close_requested() const = 0;
  /// Size of the primary monitor in points, when the shell knows it.
  virtual std::optional<std::pair<float, float>> monitor_size() const = 0;
  virtual float pixels_per_point() const = 0;

  /// A texture for the toolkit's images from RGBA pixels (not premultiplied); linear filtering,
  /// or nearest-neighbour for pictures whose pixels must stay sharp (QR codes).
  virtual std::uintptr_t upload_texture(const std::uint8_t* rgba, int width, int height, bool nearest = false) = 0;
  virtual void free_texture(std::uintptr_t texture) = 0;
};

class WindowApp {
 public:
  virtual ~WindowApp() = default;
  virtual void logic(WindowControl& window) = 0;
  virtual void ui(WindowControl& window) = 0;
};

/// What one pass of the window did, for a PassWatcher. Valid during the call only.
struct PassReport {
  using Clock = std::chrono::steady_clock;

  /// The window could be seen, so the pass built a frame: the pages' logic and layout and the
  /// toolkit's draw lists took `build`.
  bool seen = false;
  Clock::duration build{};
  /// The frame was put on screen (it differed from the one shown, or a redraw was asked for).
  bool shown = false;
  /// The shortest wait for a next frame that the pass asked for (a spinner's pace, a notice's
  /// expiry; zero for at once), or nothing when it asked for none.
  std::optional<std::chrono::milliseconds> asked;
  /// For a frame shown: waits until its picture is complete and gives the time from the end of
  /// its build.
  std::function<Clock::duration()> finish;
  /// For a frame shown: its picture, drawn once more off screen; RGBA, rows from the top,
  /// `width` × `height` pixels.
  int width = 0, height = 0;
  std::function<std::vector<std::uint8_t>()> pixels;
};

/// Watches the window's passes from outside the program (the desktop's test probe, gui/probe/):
/// called at the end of every pass, on the UI thread.
class PassWatcher {
 public:
  virtual ~PassWatcher() = default;
  virtual void pass_ended(const PassReport& pass) = 0;
};

/// Opens the window, builds the program's window object with `create` (the toolkit context
/// exists by then), and runs frames until the window closes. Blocks the calling thread, which must
/// be the process's main thread. A `watcher` hears of each pass.
Status run_window(const WindowOptions& options,
                  const std::function<std::unique_ptr<WindowApp>(WindowControl&)>& create,
                  PassWatcher* watcher = nullptr);

}  // namespace vardune::gui
