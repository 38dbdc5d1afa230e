// Where the pages drew their controls in the last frame, by name, for the desktop's tests: a
// test asks for "Open" or "nt-target" and clicks the middle of it instead of computing the
// layout itself. Off (and free) unless the test hook turns it on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::gui::marks {

/// A rectangle in window coordinates.
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

void enable();
bool enabled();

/// Starts a frame: forgets what the previous frame drew. UI thread.
void begin_frame();
/// Records `name` at `rect` in this frame; a later mark of the same name in the frame wins.
void set(std::string_view name, Rect rect);
/// Where `name` was drawn in the last complete frame.
std::optional<Rect> get(std::string_view name);
/// Every name drawn in the last complete frame.
std::vector<std::string> names();

}  // namespace vardune::gui::marks
