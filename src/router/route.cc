#include "router/route.h"

#include <boost/url/parse.hpp>

namespace vardune::router {

namespace {

/// An absolute-form target ("http://host/path"); "host:port" is the authority form instead,
/// although it would parse as a scheme and a path.
std::optional<boost::urls::url_view> absolute_form(std::string_view target) {
  if (target.find("://") == std::string_view::npos) return std::nullopt;
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

std::string request_path(std::string_view target) {
  if (target.starts_with("/")) return std::string(target.substr(0, target.find('?')));
  if (target == "*") return "*";
  if (auto url = absolute_form(target)) {
    std::string path(url->encoded_path());
    return path.empty() ? std::string("/") : path;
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
  // The query of an origin-form target follows the first "?"; an absolute URL keeps its own.
  std::optional<std::string_view> query;
  if (target.starts_with("/")) {
    if (const auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  } else if (auto url = absolute_form(target); url && url->has_query()) {
    query = url->encoded_query();
  }
  if (query) {
    out += '?';
    out += *query;
  }
  if (!boost::urls::parse_origin_form(out)) return std::nullopt;
  return out;
}

}  // namespace vardune::router
