// Made-up tunnels and shares with a believable history, as descriptions the desktop builds views
// from (gui/described.h): the pictures of the pages and the measurements of a busy window are
// taken with these. In the real program they go through the test hook's "add-tunnel" and
// "add-share"; in-process tests and benchmarks hand them to add_described_tunnel/_share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vardune::testing {

/// An online tunnel named `name` of `kind` ("http", "files" or "tcp") that logged `rows` requests
/// (or, for tcp, connections), the newest seven seconds apart.
nlohmann::json demo_tunnel(std::string_view kind, std::size_t rows, std::string_view name);

/// A joined share of the share `name` that forwards local port `port`; its owner is online when
/// `owner_online`. The link is made from the settings' server.
nlohmann::json demo_share(std::string_view name, std::uint16_t port, bool owner_online);

/// The hook command that adds `description` ("add-tunnel ..." or "add-share ...").
std::string add_tunnel_command(const nlohmann::json& description);
std::string add_share_command(const nlohmann::json& description);

}  // namespace vardune::testing
