/*
 * Turns the manifest file into tunnel specs. `load` reads the file, checks that it is UTF-8,
 * decodes it with parse and converts each entry through entry_spec. entry_spec builds the access
 * policy and shaping first, then the main target, then the routes through entry_route. Each step
 * stops at its first failure, and errors that belong to one entry carry that entry's name.
 */
#include "manifest/manifest.h"

#include "access/rules.h"
#include "base/unicode.h"
#include "config/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shape/spec.h"
#include "spec/prefix.h"
#include "spec/target.h"

namespace vardune::manifest {

Result<std::filesystem::path> path() {
  auto dir = platform::settings_dir();
  if (!dir) return std::move(dir).error();
  return *dir / "tunnels.yml";
}

Result<std::vector<Tunnel>> load(const std::filesystem::path& file) {
  const std::u8string utf8 = file.u8string();
  // Copies the path's UTF-8 bytes into a plain string so that messages show the same text whatever
  // the platform's native path encoding is.
  const std::string shown(utf8.begin(), utf8.end());
  auto text = config::read_user_file(file);
  if (!text) return std::move(text).error();
  if (!unicode::is_valid_utf8(*text)) {
    return Error("Could not read " + shown, Error("stream did not contain valid UTF-8"));
  }
  auto manifest = parse(*text);
  if (!manifest) return Error(shown + " is not valid", std::move(manifest).error());
  if (manifest->tunnels.empty()) return Error(shown + " defines no tunnels");

  std::vector<Tunnel> out;
  out.reserve(manifest->tunnels.size());
  // The map iterates in ascending name order, so the tunnels come out in that order, and the first
  // failing entry in that order is the one reported.
  for (const auto& [name, entry] : manifest->tunnels) {
    auto spec = entry_spec(name, entry);
    if (!spec) return std::move(spec).error();
    out.emplace_back(name, std::move(*spec));
  }
  return out;
}

Result<spec::TunnelSpec> entry_spec(const std::string& name, const Entry& entry) {
  auto rules = access::rules(entry.allow, entry.allow_countries, entry.block_ips, entry.block_countries,
                             entry.block);
  if (!rules) return Error(name, std::move(rules).error());
  auto access = access::policy(std::move(*rules), entry.password, entry.require_login);
  if (!access) {
    // An empty password is this entry's fault alone, so it is named like the lists' errors.
    if (access.error().message() == access::kEmptyPassword) return Error(name, std::move(access).error());
    return std::move(access).error();
  }

  // Numbers are turned into text before shape::parse sees them, so `latency: 50` arrives as "50".
  auto text = [](const std::optional<Scalar>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return scalar_text(*s);
  };
  const ShapeSpec& sh = entry.shape;
  auto shaping = shape::parse(text(sh.latency), text(sh.jitter), text(sh.bandwidth), text(sh.loss));
  if (!shaping) return Error(name, std::move(shaping).error());

  const std::string exactly_one = name + ": set exactly one of http, serve or tcp";
  spec::TunnelSpec spec;
  spec.shape = *shaping;
  spec.access = std::move(*access);
  spec.name = name;
  // Chosen only when tcp is the sole target key. Routes are rejected here, and keep_host is always
  // false for tcp.
  if (entry.tcp && !entry.http && !entry.serve) {
    if (!entry.routes.empty()) return Error(name + ": routes only work with http or serve");
    auto addr = spec::parse_target(scalar_text(*entry.tcp));
    if (!addr) return std::move(addr).error();
    spec.target = std::move(*addr);
    spec.kind = "tcp";
    spec.keep_host = false;
    return spec;
  }

  spec::RouteTarget main;
  if (entry.http && !entry.serve && !entry.tcp) {
    // A folder path here fails as a target text: folders are published with `serve`.
    auto addr = spec::parse_target(scalar_text(*entry.http));
    if (!addr) return std::move(addr).error();
    main = std::move(*addr);
  } else if (entry.serve && !entry.http && !entry.tcp) {
    auto folder = spec::folder_target(*entry.serve);
    if (!folder) return std::move(folder).error();
    main = std::move(*folder);
  } else {
    return Error(exactly_one);
  }

  std::vector<spec::Route> routes;
  routes.reserve(entry.routes.size());
  // The routes map iterates in ascending prefix order, which is the order in which routes follow
  // the main target.
  for (const auto& [prefix, value] : entry.routes) {
    auto route = entry_route(prefix, value);
    if (!route) return std::move(route).error();
    routes.push_back(std::move(*route));
  }
  spec.target = spec::with_routes(std::move(main), std::move(routes));
  spec.kind = "http";
  spec.keep_host = entry.keep_host;
  return spec;
}

Result<spec::Route> entry_route(std::string_view prefix, const Scalar& value) {
  const std::string text = scalar_text(value);
  spec::RouteTarget target;
  // The directory check comes first, so a text that names an existing folder becomes a folder
  // route even if it would also parse as a target.
  if (spec::is_existing_dir(text)) {
    target = spec::Folder{text};
  } else {
    auto addr = spec::parse_target(text);
    if (!addr) return std::move(addr).error();
    target = std::move(*addr);
  }
  auto normalized = spec::normalize_prefix(prefix);
  if (!normalized) return std::move(normalized).error();
  return spec::Route{std::move(target), std::move(*normalized)};
}

}  // namespace vardune::manifest
