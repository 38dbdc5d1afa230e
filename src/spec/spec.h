// The records that describe one tunnel before it runs: what it forwards to, who may reach it
// and how its traffic is shaped. Built by the target, access and shaping builders (spec/target.h,
// access/rules.h, shape/spec.h) from the command line, the manifest and the desktop form; the
// session and the local side only read them. Plain values: copy freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vardune::spec {

/// A local service. `host` is never empty and holds an IPv6 literal without brackets; the
/// builders never give port 0. `tls` asks for a TLS connection to the local service.
struct TargetAddr {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const TargetAddr&) const = default;
};

/// A directory served as static files. The path is kept exactly as the user typed it (UTF-8),
/// neither made absolute nor resolved.
struct Folder {
  std::string path;
  bool operator==(const Folder&) const = default;
};

/// Where the requests of one route go, and a tunnel's main target before routes are added.
using RouteTarget = std::variant<TargetAddr, Folder>;

/// One path-prefix route. `prefix` begins with "/", has no trailing "/" and is "/" for the root
/// (see spec::normalize_prefix).
struct Route {
  RouteTarget target;
  std::string prefix;
  bool operator==(const Route&) const = default;
};

/// Several targets behind one tunnel. Built only by spec::with_routes, so `list` holds at
/// least two entries: the main target under "/" first, then the user's routes in the order given
/// (never sorted, equal prefixes never merged).
struct Routes {
  std::vector<Route> list;
  bool operator==(const Routes&) const = default;
};

/// What a tunnel forwards to.
using Target = std::variant<TargetAddr, Folder, Routes>;

/// The five access lists, each in the order given, duplicates kept. Country codes are two
/// upper-case letters; `block` holds only "tor", "vpn", "datacenter" and "blocklist". `allow`
/// and `block_ips` are passed to the server unchecked.
struct AccessRules {
  std::vector<std::string> allow;
  std::vector<std::string> allow_countries;
  std::vector<std::string> block_ips;
  std::vector<std::string> block_countries;
  std::vector<std::string> block;
  bool operator==(const AccessRules&) const = default;
};

/// The access policy sent with a registration. A password and `require_login` never both hold.
struct Access {
  AccessRules rules;
  std::optional<std::string> password;
  bool require_login = false;
  bool operator==(const Access&) const = default;
};

/// Simulated network conditions. The default value (no bandwidth cap, zero durations, zero
/// loss) means no shaping.
struct Shaping {
  /// Cap in bytes per second, at least 1 when present.
  std::optional<std::uint64_t> bandwidth;
  std::chrono::nanoseconds latency{0};
  /// Random extra delay on top of the latency.
  std::chrono::nanoseconds jitter{0};
  /// Fraction of simulated loss, 0 to 1.
  double loss = 0;

  /// True when nothing is shaped.
  bool is_none() const {
    return !bandwidth && latency.count() == 0 && jitter.count() == 0 && loss == 0;
  }
  bool operator==(const Shaping&) const = default;
};

/// One tunnel to open.
struct TunnelSpec {
  Shaping shape;
  Target target;
  Access access;
  /// Forwarding style asked of the server ("path" or "subdomain"); absent means the server's
  /// own setting. Sent as "httpMode" only when present.
  std::optional<std::string> http_mode;
  std::optional<std::string> name;
  /// "http" or "tcp", sent as "mode". Folder and route tunnels are "http".
  std::string kind = "http";
  /// Ask the server to pass the visitor's public host on as the Host header ("keepHost").
  bool keep_host = false;
  bool operator==(const TunnelSpec&) const = default;
};

}  // namespace vardune::spec
