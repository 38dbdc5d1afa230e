/*
 * Draws the current page through the scrolling page area, passing the app's effects along.
 */
#include "gui/page_area.h"

#include "gui/pages/pages.h"

namespace vardune::gui {

void page_area(App& app, WindowControl& window) { page_scroll_area(app, window, app.effects); }

}  // namespace vardune::gui
