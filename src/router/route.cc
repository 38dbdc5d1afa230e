#include "router/route.h"

namespace vardune::router {

namespace {

/// The path and query of an absolute-form target ("http://host/path?q"), taken from the text as
/// it arrived: everything from the first "/" after the authority. Nothing for other forms
/// ("host:port", the authority form, holds no "://").
std::optional<std::string_view> absolute_rest(std::string_view target) {
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::size_t rest = target.find_first_of("/?", scheme_end + 3);
  return rest == std::string_view::npos ? std::string_view() : target.substr(rest);
}

}  // namespace

std::string request_path(std::string_view target) {
  if (target.starts_with("/")) return std::string(target.substr(0, target.find('?')));
  if (target == "*") return "*";
  if (auto rest = absolute_rest(target)) {
    const std::string_view path = rest->substr(0, rest->find('?'));
    return path.empty() ? std::string("/") : std::string(path);
  }
  return "";
}

namespace {

bool matches(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return true;
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

const RouterRoute* choose_route(const Router& router, std::string_view path) {
  const RouterRoute* best = nullptr;
  for (const auto& route : router.routes) {
    if (matches(route.prefix, path) && (!best || route.prefix.size() >= best->prefix.size())) best = &route;
  }
  return best;
}

std::optional<std::string> strip_target(std::string_view target, std::string_view prefix) {
  const std::string path = request_path(target);
  std::string out;
  if (prefix == "/") {
    out = path;
  } else if (path == prefix) {
    out = "/";
  } else {
    out = path.substr(prefix.size());
  }
  // The query follows the first "?" of the path and query, exactly as it arrived.
  std::optional<std::string_view> query;
  const std::optional<std::string_view> rest = target.starts_with("/") ? target : absolute_rest(target);
  if (rest) {
    if (const auto q = rest->find('?'); q != std::string_view::npos) query = rest->substr(q + 1);
  }
  if (query) {
    out += '?';
    out += *query;
  }
  // The text is only cut, never re-read by a stricter grammar than the one that accepted the
  // request: escapes and characters the HTTP parser let through go on as they came. Nothing to
  // send (the authority form) is the one case left without a target.
  if (out.empty() || !out.starts_with("/")) return std::nullopt;
  return out;
}

}  // namespace vardune::router
