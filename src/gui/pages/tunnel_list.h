// What the tunnel list shows and starts, without drawing it: whether the device is linked (the
// list gives way to the link page until it is), the header's count, each card's texts, and the
// local listening ports that no tunnel serves yet with the tunnel that "Open" starts for one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "gui/app_state.h"
#include "gui/port_scan.h"
#include "spec/spec.h"

namespace vardune::gui {

/// A stored device token and a server (the server override counts, a token override does not).
bool is_linked(const config::Config& config);

/// "{online} of {total} online".
std::string online_summary(const std::vector<TunnelView>& tunnels);

/// "http", "files" or "tcp".
std::string_view kind_word(TunnelKind kind);

/// A card's second line: "{link}  ·  {target}", the link being "connecting..." until granted.
std::string card_link_line(const TunnelView& tunnel, std::string_view server);

/// The ports of `listening`, in their order, that no tunnel's target line ends with ":{port}".
std::vector<ListeningPort> unshared_ports(const std::vector<ListeningPort>& listening,
                                          const std::vector<TunnelView>& tunnels);

/// "tcp" for a process that serves a well-known TCP protocol, else "http".
std::string_view listening_kind_word(std::string_view process_name);

/// What "Open" on a listening row starts: a plain tunnel to 127.0.0.1 at the port, TCP for a
/// well-known TCP service and HTTP otherwise.
struct TunnelStart {
  TunnelKind kind = TunnelKind::kHttp;
  spec::TunnelSpec spec;
};
TunnelStart listening_port_tunnel(const ListeningPort& port);

}  // namespace vardune::gui
