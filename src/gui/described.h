// Tunnels and shares that exist only as a description, with no session or join behind them. The
// test hook's "add-tunnel" and "add-share" build them from JSON, so that the desktop's tests,
// pictures and benchmarks can show any history without a relay; the histories themselves (made-up
// requests and connections) live with the tests, not in the program.
//
// A tunnel: {"kind": "http" | "files" | "tcp", "target": display line, "registered": the relay's
// "registered" answer, "access": text, "started_ago": seconds, "events": [control messages,
// oldest first, each as the relay sends it ("request", "connection", ...) with an optional
// "ago" in seconds]}. The events go through the same reader and state changes as a running
// tunnel's. A share: {"code", "remote", "port", "owner_online", "started_ago", and optionally
// "link" and "server" (else the settings' server)}. Stopping either stops nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "gui/app_state.h"

namespace vardune::gui {

/// Adds an online tunnel as described; returns its id. Fails on a description without a kind
/// or with a "registered" answer the relay could not have sent.
Result<std::uint64_t> add_described_tunnel(AppState& state, const nlohmann::json& description);

/// Adds a joined share, online, as described; returns its id.
Result<std::uint64_t> add_described_share(AppState& state, const nlohmann::json& description);

}  // namespace vardune::gui
