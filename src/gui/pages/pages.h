// The pages of the desktop window: the scrolling page area below the top bar, and one drawing
// function per page. Each draws the current frame from the state and changes the state only
// through its pure part (the headers beside this one) and the state's actions. Draw code only.
#pragma once

#include <cstdint>

#include "gui/app.h"
#include "gui/effects.h"

namespace vardune::gui {

/// The page area: a vertical scroll area per page (each tunnel's detail page keeps its own
/// position) holding the framed page.
void page_scroll_area(App& app, WindowControl& window, Effects& effects);

/// Frames the page and draws the one `page` names.
void main_view(App& app, WindowControl& window, Effects& effects);

void tunnels_page(App& app, Effects& effects);
void new_tunnel_page(AppState& state);
void detail_page(App& app, WindowControl& window, Effects& effects, std::uint64_t id);
void connect_page(App& app);
void settings_page(App& app, Effects& effects);
void link_device_page(App& app, Effects& effects);

}  // namespace vardune::gui
