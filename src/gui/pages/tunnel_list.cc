/*
 * Pure helpers behind the tunnel list: they read config, TunnelView and ListeningPort values and
 * return texts or a TunnelStart, drawing nothing and changing no state.
 */
#include "gui/pages/tunnel_list.h"

#include <algorithm>

namespace vardune::gui {

bool is_linked(const config::Config& config) {
  return config.device_token.has_value() && config::server(config).has_value();
}

std::string online_summary(const std::vector<TunnelView>& tunnels) {
  const auto online = std::count_if(tunnels.begin(), tunnels.end(),
                                    [](const TunnelView& t) { return t.status.is<TunnelStatus::Online>(); });
  // For 3 tunnels of which 2 are Online this gives "2 of 3 online"; an empty list gives "0 of 0
  // online".
  return std::to_string(online) + " of " + std::to_string(tunnels.size()) + " online";
}

std::string_view kind_word(TunnelKind kind) {
  switch (kind) {
    case TunnelKind::kFolder: return "files";
    case TunnelKind::kTcp: return "tcp";
    case TunnelKind::kHttp: break;
  }
  // kHttp and any value outside the enum both end here.
  return "http";
}

std::string card_link_line(const TunnelView& tunnel, std::string_view server) {
  std::optional<std::string> link;
  // Only a tunnel with info gets a link; otherwise link stays empty and value_or supplies
  // "connecting...".
  if (tunnel.info) link = share_link(*tunnel.info, server);
  return link.value_or("connecting...") + "  ·  " + tunnel.target;
}

std::vector<ListeningPort> unshared_ports(const std::vector<ListeningPort>& listening,
                                          const std::vector<TunnelView>& tunnels) {
  std::vector<ListeningPort> out;
  for (const auto& entry : listening) {
    // The colon keeps port 80 from matching a target ending in ":8080", while "localhost:80"
    // matches.
    const std::string suffix = ":" + std::to_string(entry.port);
    const bool shared = std::any_of(tunnels.begin(), tunnels.end(),
                                    [&](const TunnelView& t) { return t.target.ends_with(suffix); });
    if (!shared) out.push_back(entry);
  }
  return out;
}

std::string_view listening_kind_word(std::string_view process_name) {
  return is_well_known_service(process_name) ? "tcp" : "http";
}

TunnelStart listening_port_tunnel(const ListeningPort& port) {
  const bool tcp = is_well_known_service(port.name);
  TunnelStart start;
  start.kind = tcp ? TunnelKind::kTcp : TunnelKind::kHttp;
  // Always loopback without TLS; the string kind is set to agree with the enum.
  start.spec.target = spec::TargetAddr{.host = "127.0.0.1", .port = port.port, .tls = false};
  start.spec.kind = tcp ? "tcp" : "http";
  return start;
}

}  // namespace vardune::gui
