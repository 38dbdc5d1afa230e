// The two parts of the window's frame drawn on every page: the top bar (brand, tabs, hide
// button) and the notice list floating above the bottom of the page.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "gui/app.h"

namespace vardune::gui {

/// Draws the bar into the current area (its height is the bar's); a tab click sets the page, the
/// hide button hides (or minimises) the window.
void top_bar(App& app, WindowControl& window);

/// One card per notice, oldest first; the position of the notice whose "Reopen" was clicked.
std::optional<std::size_t> notice_list(const std::vector<Notice>& notices);

/// The tab lit for `page`: 0 Tunnels (also for the new-tunnel and detail pages), 1 Connect,
/// 2 Settings.
int tab_of(const Page& page);

}  // namespace vardune::gui
