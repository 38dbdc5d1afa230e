/*
 * Builds the joiner's "join" request and reads the server's "joined" and "bye" replies, strict
 * about the port and lenient about the optional fields.
 */
#include "connect/messages.h"

#include <limits>

namespace vardune::connect {

nlohmann::json join_message(std::string_view code) {
  return nlohmann::json{{"code", std::string(code)}, {"type", "join"}};
}

Result<JoinedInfo> read_joined(const nlohmann::json& message) {
  const Error missing("joined without port");
  if (!message.is_object()) return missing;
  const auto port = message.find("port");
  if (port == message.end()) return missing;
  std::uint64_t value = 0;
  // The JSON library keeps unsigned and signed integers apart, so both kinds are accepted; a
  // negative or non-integer value, such as 80.5, fails.
  if (port->is_number_unsigned()) {
    value = port->get<std::uint64_t>();
  } else if (port->is_number_integer() && port->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(port->get<std::int64_t>());
  } else {
    return missing;
  }
  // A port that cannot exist would otherwise wrap to some other, unrelated port.
  if (value > std::numeric_limits<std::uint16_t>::max()) return missing;

  JoinedInfo info{static_cast<std::uint16_t>(value), true};
  const auto online = message.find("online");
  // "online" stays true unless the message carries an actual boolean.
  if (online != message.end() && online->is_boolean()) info.online = online->get<bool>();
  return info;
}

std::optional<std::string> read_bye(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>() != "bye") {
    return std::nullopt;
  }
  const auto reason = message.find("reason");
  if (reason != message.end() && reason->is_string()) return reason->get<std::string>();
  // A "bye" without a string "reason" still ends the share, with this text as its reason.
  return std::string("closed by the server");
}

}  // namespace vardune::connect
