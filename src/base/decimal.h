// Unsigned decimal numbers as other programs write them in files and tool output: stricter than
// the standard parsers (no blanks, no "-", no base prefixes) and with the value's own limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vardune {

/// `text` as an unsigned decimal number no greater than `max`: an optional leading "+", then one
/// or more ASCII digits and nothing else. "007" is 7; "", "+", " 7", "7 ", "-7", "0x7" and any
/// value above `max` give nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace vardune
