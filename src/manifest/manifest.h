// The tunnel manifest `tunnels.yml`: named tunnels that `vardune start` runs together without a
// console, and that the logon task runs at each logon. This module owns the file's place, its
// YAML format and its conversion into TunnelSpecs through the same target, access and shaping
// builders that the command line uses. Nothing is cached: every load reads the file again.
//
// The format, by example (exactly what the logon-task installer writes when no file exists):
//
//   tunnels:
//     myapp:
//       http: 3000
//     db:
//       tcp: 5432
//       allow: [10.0.0.0/8]
//
// An entry takes exactly the keys http, serve, tcp, routes, shape, keep_host, allow,
// allow_countries, block_ips, block_countries, block, password and require_login; an unknown
// or repeated key is an error. Other top-level keys than `tunnels` are ignored. `myapp:` with
// nothing after it is an entry with every key absent, while `myapp: ~` is a type error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "spec/spec.h"

namespace vardune::manifest {

/// The manifest that the logon-task installer writes when the file is missing.
inline constexpr std::string_view kExample =
    "tunnels:\n  myapp:\n    http: 3000\n  db:\n    tcp: 5432\n    allow: [10.0.0.0/8]\n";

/// A value written as a number or as a text: 3000, 3000.0, -1, 2.5 or "3000", web:80.
/// A number is anything YAML resolves as an integer or a float, held as a double.
struct Scalar {
  std::variant<double, std::string> value;
  bool operator==(const Scalar&) const = default;
};

/// The text of a Scalar: a text unchanged; a number as the shortest decimal that reads back as
/// the same double, without exponent and without ".0" (3000.0 gives "3000", 2.50 gives "2.5").
std::string scalar_text(const Scalar& scalar);

/// The `shape` section; each value absent when missing or null. Texts as shape::parse takes
/// them (a bare number is milliseconds for latency and jitter).
struct ShapeSpec {
  std::optional<Scalar> latency;
  std::optional<Scalar> jitter;
  std::optional<Scalar> bandwidth;
  std::optional<Scalar> loss;
  bool operator==(const ShapeSpec&) const = default;
};

/// One tunnel of the manifest, as written. Exactly one of http, serve and tcp must be present
/// for entry_spec to accept it.
struct Entry {
  std::optional<Scalar> http;
  std::optional<std::string> serve;
  std::optional<Scalar> tcp;
  /// Route prefix as written to its target, in ascending byte order of the prefix.
  std::map<std::string, Scalar> routes;
  ShapeSpec shape;
  bool keep_host = false;
  std::vector<std::string> allow;
  std::vector<std::string> allow_countries;
  std::vector<std::string> block_ips;
  std::vector<std::string> block_countries;
  std::vector<std::string> block;
  std::optional<std::string> password;
  bool require_login = false;
  bool operator==(const Entry&) const = default;
};

/// The whole file: tunnel name to entry, in ascending byte order of the names (so "Zed" comes
/// before "api"). A name written twice keeps its later entry.
struct Manifest {
  std::map<std::string, Entry> tunnels;
};

/// One loaded tunnel: its name and its tunnel spec (whose `name` is the same).
using Tunnel = std::pair<std::string, spec::TunnelSpec>;

/// The default manifest: `tunnels.yml` in the settings folder (next to config.json). Checks and
/// creates nothing. Fails with "No config directory" when the settings folder has no name.
Result<std::filesystem::path> path();

/// Reads, checks and converts the manifest at `file`: every tunnel in name order, or the first
/// error and nothing else. Messages, in the order the checks meet them:
///   "Could not read {file}" (cause: the system's error, or that the text is not UTF-8)
///   "{file} is not valid" (cause: the YAML problem, located as
///       "tunnels.db.allow[0]: invalid type: ..., expected a string at line L column C")
///   "{file} defines no tunnels" (no cause)
///   then the first error of entry_spec, unchanged.
/// `start` passes its --config file or path(); the logon-task installer calls it only to check
/// the file before it registers the task. Blocks the caller while the file is read.
Result<std::vector<Tunnel>> load(const std::filesystem::path& file);

/// The YAML step of load on a text: the whole document checked against the format above.
/// Errors are the reader's, located as described for load, without the file name.
Result<Manifest> parse(std::string_view text);

/// One entry as the TunnelSpec named `name`. Checks in this order, the first failure ending it:
///   access lists (error: `name`, cause: the access module's message);
///   password with require_login ("Use either --password or --require-login, not both");
///   an empty password (error: `name`, cause: access::kEmptyPassword);
///   shaping (error: `name`, cause: the shaping module's message);
///   "{name}: set exactly one of http, serve or tcp";
///   "{name}: routes only work with http or serve" (tcp with routes);
///   the target's or a route's own error, unchanged.
/// `http` never becomes a folder tunnel; `serve` is a folder; tcp tunnels keep password and
/// require_login but never keep_host. Routes follow the main target in ascending prefix order.
Result<spec::TunnelSpec> entry_spec(const std::string& name, const Entry& entry);

/// One route: the value's text names an existing directory (a folder route, text unchanged) or
/// goes through spec::parse_target; then the prefix goes through spec::normalize_prefix.
/// The target is checked first, so its error wins when both are wrong.
Result<spec::Route> entry_route(std::string_view prefix, const Scalar& value);

}  // namespace vardune::manifest
