// The page below the top bar: one scrolling area showing the current page.
#pragma once

#include "gui/app.h"

namespace vardune::gui {

/// Draws the current page into the remaining area of the window.
void page_area(App& app, WindowControl& window);

}  // namespace vardune::gui
