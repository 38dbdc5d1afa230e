// Builders that turn the user's target texts (a port, host:port, an http(s) URL, a folder, or
// PREFIX=TARGET routes) into the targets of a TunnelSpec, and the display texts of targets.
// Every builder trims what it parses as said below, stops at the first error and quotes the
// offending text in its message; nothing is printed here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "spec/spec.h"

namespace vardune::spec {

/// Parses a local address: "3000" (127.0.0.1), "host:port", "[v6]:port", or "http://" /
/// "https://" with an optional port (80 / 443) and a path that is ignored. Without a scheme,
/// port 443 means TLS. The text is trimmed first and the messages quote the trimmed text:
///   "Invalid target \"{}\": {}:// is not supported, use http:// or https://"
///   "Invalid port in \"{}\"" (cause: the number parser's complaint, or "use a port from 1 to
///   65535" for port 0, which no service can be reached on)
///   "Invalid target \"{}\": use <port>, <host>:<port> or https://<host>[:<port>]"
///   "Invalid target \"{}\"" (empty host)
Result<TargetAddr> parse_target(std::string_view text);

/// "host:port", "[v6]:port" for a host with a colon, and "https://" in front with TLS.
std::string address_text(const TargetAddr& addr);

/// One display line: an address as address_text, a folder as "{path} (static files)", routes as
/// the main target (a folder by its bare path) and " +{n} routes" for the n further routes.
std::string target_text(const Target& target);

/// A folder target for `path`, kept as given. Follows links; any failure to read the path's
/// metadata counts as absence. Fails with "\"{}\" does not exist" or
/// "\"{0}\" is not a directory - use `vardune http {0}` for a port or host:port".
Result<RouteTarget> folder_target(std::string_view path);

/// The target of `vardune http TARGET --route ...`: an existing directory (the text as given)
/// serves files, anything else goes through parse_target; then each route in order.
Result<Target> http_target(std::string_view target, const std::vector<std::string>& routes);

/// The target of `vardune serve DIR`: folder_target, so always a Folder.
Result<Target> serve_target(std::string_view path);

/// One "PREFIX=TARGET" route, split at the first "=". The prefix goes through
/// spec::normalize_prefix; the target (untrimmed, further "=" included) is a folder when it
/// names an existing directory, else parse_target.
/// Fails with "Invalid route \"{}\": use <prefix>=<target>" when there is no "=".
Result<Route> parse_route(std::string_view text);

/// Combines a main target with routes: the main target itself when `routes` is empty, else
/// Routes with the main target under "/" followed by `routes` in their order. The manifest and
/// the desktop form build their targets with this too.
Target with_routes(RouteTarget main, std::vector<Route> routes);

/// True when `path` (UTF-8, as typed) names an existing directory, following links. Shared with
/// the manifest and the desktop form, which make the same test.
bool is_existing_dir(std::string_view path);

}  // namespace vardune::spec
