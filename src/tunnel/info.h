// The owner's greeting and registration texts, and what the relay grants in return.
//
// Control messages are JSON objects held with their keys sorted (nlohmann's default object),
// so that dump() writes them compactly with keys in ascending byte order at every level, which
// is the form the relay expects.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "spec/spec.h"

namespace vardune::tunnel {

/// The client name sent in every "hello".
inline constexpr std::string_view kClientName = "vardune-cli/0.3.5";

/// What the relay granted at registration. Events carry copies.
struct TunnelInfo {
  /// Compared byte for byte after a re-registration: same id means the tunnel was resumed.
  std::string id;
  std::optional<std::string> url;
  std::optional<std::string> share_code;
  std::optional<std::string> connect_url;
  std::vector<std::string> custom_urls;
  bool persistent = false;
  /// The relay's description of who may use the tunnel.
  std::optional<std::string> access;
  bool operator==(const TunnelInfo&) const = default;
};

/// {"client","role","token"?,"type":"hello","version":1}. `role` is "owner" or "joiner"; the
/// token key is present whenever a token is given, an empty one too.
nlohmann::json hello_message(std::string_view role, const std::optional<std::string>& token);

/// The "target" text of a registration: "host:port", "[host]:port" when the host holds a colon.
/// The TLS flag is never sent.
std::string register_target(const spec::TargetAddr& target);

/// The "register" message for `spec` forwarding to `target`. "httpMode" only when the tunnel spec has
/// one, "policy" only when its access sets anything; "name", "resume" and "share" are null when
/// absent.
nlohmann::json register_message(const spec::TunnelSpec& spec, const spec::TargetAddr& target,
                                const std::optional<std::string>& resume, const std::optional<std::string>& share);

/// What a "registered" answer grants, and the token that resumes the tunnel next time.
struct Granted {
  TunnelInfo info;
  std::string resume_token;
};

/// Reads a "registered" answer. Fails with "registered without id" (also for a non-object) or
/// "registered without resume token"; every other member falls back to its default.
Result<Granted> read_registered(const nlohmann::json& message);

}  // namespace vardune::tunnel
