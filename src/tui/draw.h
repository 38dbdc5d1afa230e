// What one frame of the dashboard shows: header, Tunnel and Activity panels, the log table and
// the key help, drawn from the App into a cell buffer. Keeps nothing between frames except the
// table's scroll offset in the App.
#pragma once

#include <string_view>

#include "tui/app.h"
#include "tui/widgets.h"

namespace vardune::tui {

/// Draws the whole screen into `buf`, reading the clock as `now`.
void draw(Buffer& buf, App& app, Clock::time_point now);

/// The Tunnel panel's lines, in order.
std::vector<Line> tunnel_lines(const App& app);
Line field_row(std::string_view label, Span value);
Line stat_row(std::string_view label, std::string value);
void draw_tunnel_panel(Buffer& buf, const std::vector<Line>& lines, Rect area);
void draw_activity(Buffer& buf, const App& app, Rect area, Clock::time_point now);
void draw_log_table(Buffer& buf, App& app, Rect area);
void draw_footer(Buffer& buf, bool is_tcp, Rect area);

}  // namespace vardune::tui
