/*
 * Turns the user's target texts into TargetAddr, Folder and Routes values, and renders targets as
 * display text. A text that names an existing directory, checked through std::filesystem with
 * links followed, becomes a folder. Any other text goes through parse_target, which tries a bare
 * port first, then an optional http or https scheme, then a host and port split at the last colon.
 * with_routes is the single place where a main target and its routes are joined, putting the main
 * target under "/".
 */
#include "spec/target.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/unicode.h"
#include "spec/prefix.h"

namespace vardune::spec {
namespace {

// The path is built from a u8string, so the text is read as UTF-8 whatever the platform's narrow
// encoding is.
std::filesystem::path to_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

/// What a path is, following links; nullopt when its metadata cannot be read.
std::optional<std::filesystem::file_type> path_type(std::string_view path) {
  // Empty text names nothing, so the filesystem is not asked.
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::file_status status;
  try {
    status = std::filesystem::status(to_path(path), ec);
  } catch (const std::exception&) {
    // Text that the platform cannot turn into a path names nothing that exists.
    return std::nullopt;
  }
  // not_found means the path is absent and none means its status is unknown; both count as
  // absence.
  if (ec || status.type() == std::filesystem::file_type::not_found ||
      status.type() == std::filesystem::file_type::none) {
    return std::nullopt;
  }
  return status.type();
}

/// A decimal port with an optional leading "+", digit by digit from the left, so that the first
/// problem met decides the complaint: "7x0000" is a bad digit, "70000x" is too large.
Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" has no digits, so it gets the bad-digit message.
  if (digits.empty()) return Error("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps the value small. For "70000", the running value is 7000
    // after four digits and 70000 after the fifth, which fails. For "7x0000", the "x" fails before
    // the size ever matters.
    if (value > 0xFFFF) return Error("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// Only ASCII letters change, so the bytes of other UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

bool is_existing_dir(std::string_view path) {
  const auto type = path_type(path);
  return type && *type == std::filesystem::file_type::directory;
}

Result<TargetAddr> parse_target(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  // Port 0 is where a listener asks for any free port: no service can be reached on it.
  const auto port_zero = [&t] { return Error("Invalid port in " + quoted(t), Error("use a port from 1 to 65535")); };
  if (auto port = parse_port(t); port.ok()) {
    if (*port == 0) return port_zero();
    return TargetAddr{"127.0.0.1", *port, false};
  }

  std::optional<std::string> scheme;
  std::string_view authority = t;
  if (const auto sep = t.find("://"); sep != std::string_view::npos) {
    scheme = ascii_lower(t.substr(0, sep));
    if (*scheme != "http" && *scheme != "https") {
      return Error("Invalid target " + quoted(t) + ": " + *scheme +
                   ":// is not supported, use http:// or https://");
    }
    authority = t.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  }

  std::string_view host;
  std::uint16_t port = 0;
  // The search uses the last colon, so "[::1]:3000" splits before "3000" and not inside the
  // address.
  const auto colon = authority.rfind(':');
  // "C:\site" or "C:/site" is a folder on Windows, never a host "C" with a port.
  const bool drive_path = !scheme && colon == 1 && t.size() > 2 && (t[2] == '\\' || t[2] == '/') &&
                          ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
  if (drive_path) {
    return Error("Invalid target " + quoted(t) + ": use <port>, <host>:<port> or https://<host>[:<port>]");
  }
  if (colon != std::string_view::npos && authority.substr(colon + 1).find(']') == std::string_view::npos) {
    auto parsed = parse_port(authority.substr(colon + 1));
    // The port parser's message becomes the cause: "h:70000" gives "Invalid port in \"h:70000\""
    // with "number too large to fit in target type".
    if (!parsed) return std::move(parsed).error().context("Invalid port in " + quoted(t));
    if (*parsed == 0) return port_zero();
    port = *parsed;
    host = authority.substr(0, colon);
  } else if (scheme) {
    host = authority;
    port = *scheme == "https" ? 443 : 80;
  } else {
    return Error("Invalid target " + quoted(t) + ": use <port>, <host>:<port> or https://<host>[:<port>]");
  }

  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // An empty host is left by ":3000" or "[]:80" once the brackets are stripped.
  if (host.empty()) return Error("Invalid target " + quoted(t));

  // Without a scheme the port decides, so "localhost:443" gives a TLS target.
  const bool tls = scheme ? *scheme == "https" : port == 443;
  return TargetAddr{std::string(host), port, tls};
}

std::string address_text(const TargetAddr& addr) {
  std::string out = addr.tls ? "https://" : "";
  if (addr.host.find(':') != std::string::npos) {
    out += "[" + addr.host + "]";
  } else {
    out += addr.host;
  }
  return out + ":" + std::to_string(addr.port);
}

std::string target_text(const Target& target) {
  struct Visitor {
    std::string operator()(const TargetAddr& addr) const { return address_text(addr); }
    std::string operator()(const Folder& folder) const { return folder.path + " (static files)"; }
    std::string operator()(const Routes& routes) const {
      std::string main;
      if (!routes.list.empty()) {
        const auto& first = routes.list.front().target;
        main = std::holds_alternative<TargetAddr>(first) ? address_text(std::get<TargetAddr>(first))
                                                          : std::get<Folder>(first).path;
      }
      const std::size_t extra = routes.list.empty() ? 0 : routes.list.size() - 1;
      return main + " +" + std::to_string(extra) + " routes";
    }
  };
  return std::visit(Visitor{}, target);
}

Result<RouteTarget> folder_target(std::string_view path) {
  const auto type = path_type(path);
  if (!type) return Error(quoted(path) + " does not exist");
  if (*type != std::filesystem::file_type::directory) {
    return Error(quoted(path) + " is not a directory - use `vardune http " + std::string(path) +
                 "` for a port or host:port");
  }
  return RouteTarget{Folder{std::string(path)}};
}

Result<Target> http_target(std::string_view target, const std::vector<std::string>& routes) {
  RouteTarget main;
  // The directory test comes first, so a directory named "3000" in the working directory is served
  // as files and not read as a port. The text is not trimmed for this test.
  if (is_existing_dir(target)) {
    main = Folder{std::string(target)};
  } else {
    auto addr = parse_target(target);
    if (!addr) return std::move(addr).error();
    main = std::move(*addr);
  }
  std::vector<Route> parsed;
  parsed.reserve(routes.size());
  // The first route that fails ends the call, and every route parsed before it is dropped.
  for (const auto& text : routes) {
    auto route = parse_route(text);
    if (!route) return std::move(route).error();
    parsed.push_back(std::move(*route));
  }
  return with_routes(std::move(main), std::move(parsed));
}

Result<Target> serve_target(std::string_view path) {
  auto folder = folder_target(path);
  if (!folder) return std::move(folder).error();
  return with_routes(std::move(*folder), {});
}

Result<Route> parse_route(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return Error("Invalid route " + quoted(text) + ": use <prefix>=<target>");
  }
  auto prefix = spec::normalize_prefix(text.substr(0, eq));
  if (!prefix) return std::move(prefix).error();
  const std::string_view target = text.substr(eq + 1);
  if (is_existing_dir(target)) return Route{Folder{std::string(target)}, std::move(*prefix)};
  auto addr = parse_target(target);
  if (!addr) return std::move(addr).error();
  return Route{std::move(*addr), std::move(*prefix)};
}

Target with_routes(RouteTarget main, std::vector<Route> routes) {
  if (routes.empty()) {
    if (auto* addr = std::get_if<TargetAddr>(&main)) return std::move(*addr);
    return std::get<Folder>(std::move(main));
  }
  Routes out;
  out.list.reserve(routes.size() + 1);
  // normalize_prefix of "/" always yields "/", so dereferencing the result directly is fine here.
  out.list.push_back(Route{std::move(main), *spec::normalize_prefix("/")});
  for (auto& route : routes) out.list.push_back(std::move(route));
  return out;
}

}  // namespace vardune::spec
