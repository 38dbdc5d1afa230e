#include "platform/instance_lock.h"

#include "base/decimal.h"

namespace vardune::platform {

std::string format_lock_file(std::uint32_t pid) { return std::to_string(pid) + "\n"; }

std::optional<std::uint32_t> parse_lock_file(std::string_view text) {
  // The line feed shows that the holder finished writing; a "+" is no id of ours.
  const auto feed = text.find('\n');
  if (feed == std::string_view::npos || feed == 0 || text.front() == '+') return std::nullopt;
  const auto pid = parse_decimal(text.substr(0, feed), 0xFFFFFFFFu);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace vardune::platform
