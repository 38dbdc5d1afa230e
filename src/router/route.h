// Route choice of the local router: which target gets a request, and the request target that
// it then receives. Pure functions over the request target as it arrived (escapes undecoded).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tcp/connect_target.h"

namespace vardune::router {

/// One route at run time. `prefix` is normalised ("/" for the root, else no trailing "/");
/// `strip_prefix` is set for folder routes, whose file server knows nothing of the prefix.
struct RouterRoute {
  std::string prefix;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool strip_prefix = false;
  bool operator==(const RouterRoute&) const = default;
};

/// The route table, in the order built: the main target under "/" first. Never changed once
/// the router runs, so it is shared between connections without a lock.
struct Router {
  std::vector<RouterRoute> routes;
  /// How long each resolved address of a target may take to accept the connection.
  std::chrono::milliseconds connect_timeout = vardune::tcp::kConnectTimeout;
};

/// The path of a request target without its query: "/" for an absolute URL without a path, ""
/// for the authority form of CONNECT, "*" for the asterisk form.
std::string request_path(std::string_view target);

/// The route with the longest prefix that matches `path` on a segment boundary ("/api" matches
/// /api, /api/ and /api/x, not /apix; "/" matches everything); the later of two equal prefixes
/// wins. Null only for a table without a "/" route and no other match.
const RouterRoute* choose_route(const Router& router, std::string_view path);

/// The target to send for a prefix-stripping route: the path without the prefix ("/" when
/// nothing is left), then "?" and the query when there was one, cut from the text as it arrived
/// (escapes and all). Nothing when no path is left to send (the request is then answered 400).
std::optional<std::string> strip_target(std::string_view target, std::string_view prefix);

}  // namespace vardune::router
