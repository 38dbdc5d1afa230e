// The pages name their controls as they draw them ("Open", "nt-target", "tab-Settings"), so that
// whatever drives the window from outside (the test probe, gui/probe/) finds a control by name
// instead of computing the layout. Nothing listens in a normal run: a caller asks whether anyone
// does before it builds a name, so that naming then costs one check.
#pragma once

#include <functional>
#include <string_view>

namespace vardune::gui {

/// A rectangle in window coordinates.
struct ControlRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

/// Whether anything listens to the names. UI thread, like the rest.
bool control_names_wanted();
/// Control `name` is drawn at `rect` in the frame being built.
void name_control(std::string_view name, ControlRect rect);
/// Installs the one listener; an empty function removes it.
void listen_to_control_names(std::function<void(std::string_view name, ControlRect rect)> listener);

}  // namespace vardune::gui
