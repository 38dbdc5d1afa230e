// Made-up tunnels and shares with a believable history, with no session or join behind them: the
// pictures of the pages and the measurements of a busy window are taken with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gui/app_state.h"

namespace vardune::gui {

/// Adds an online tunnel of `kind` ("http", "files" or "tcp") that logged `rows` requests (or,
/// for tcp, connections); returns its id. Stopping it stops nothing.
std::uint64_t add_demo_tunnel(AppState& state, std::string_view kind, std::size_t rows);

/// Adds a joined share of the share `name` that forwards a local port; returns its id.
std::uint64_t add_demo_share(AppState& state, std::string_view name);

}  // namespace vardune::gui
