// The port a program printed after the system chose it (the program was given port 0). Tests let
// the program choose and read the number back: a number picked by the test, free a moment ago,
// may be taken by any other program on the machine before the program under test binds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vardune::testing {

/// The decimal number right after the first `before` in `output` ("Forwarding 127.0.0.1:");
/// nothing when `before` is missing or no port in 1-65535 follows it.
inline std::optional<std::uint16_t> printed_port(std::string_view output, std::string_view before) {
  const std::size_t at = output.find(before);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint32_t port = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + before.size(); i < output.size() && output[i] >= '0' && output[i] <= '9'; ++i, ++digits) {
    port = port * 10 + static_cast<std::uint32_t>(output[i] - '0');
    if (port > 65535) return std::nullopt;
  }
  if (digits == 0 || port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace vardune::testing
