/*
 * Parses an unsigned decimal strictly and refuses any value above a caller-given bound without
 * ever overflowing.
 */
#include "base/decimal.h"

namespace vardune {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Both checks come before the multiply and the add, so no step wraps, even when max is the
    // largest uint64.
    if (value > max / 10) return std::nullopt;
    value *= 10;
    if (digit > max - value) return std::nullopt;
    value += digit;
  }
  return value;
}

}  // namespace vardune
