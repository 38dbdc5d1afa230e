// The joiner's control messages: "join" out, and the reading of "joined" and "bye".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::connect {

/// {"code":"<code>","type":"join"}.
nlohmann::json join_message(std::string_view code);

/// What the joiner uses of "joined".
struct JoinedInfo {
  /// The port the owner's target listens on; the joiner's default local port.
  std::uint16_t port = 0;
  /// Whether the owner is online; a missing or non-boolean "online" counts as online.
  bool online = true;
  bool operator==(const JoinedInfo&) const = default;
};

/// Reads "port" (a non-negative JSON integer that fits a port) and "online". Anything else in
/// place of the port, a value above 65535 included, fails with "joined without port".
Result<JoinedInfo> read_joined(const nlohmann::json& message);

/// The reason of a server's "bye" ("closed by the server" without a string "reason"), or
/// nothing when `message` is no object whose "type" is the string "bye".
std::optional<std::string> read_bye(const nlohmann::json& message);

}  // namespace vardune::connect
