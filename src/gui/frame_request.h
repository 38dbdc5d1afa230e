// How the drawing code asks the window for another frame without input: for an animation in
// progress or something that must change on its own (a notice that expires). An animation asks
// at the pace it needs (a spinner every 33 ms), not at once; a window that cannot be seen drops
// what was asked, since it draws nothing.
#pragma once

#include <chrono>
#include <functional>

namespace vardune::gui {

/// Asks the open window for a frame after `delay` (as soon as possible for zero). UI thread only;
/// does nothing while no window runs (as in tests of the widgets).
void request_frame(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

/// The window installs its scheduler here while it runs, and removes it (empty) when it closes.
void set_frame_requester(std::function<void(std::chrono::milliseconds)> requester);

}  // namespace vardune::gui
