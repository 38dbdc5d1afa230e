#include "platform/proc_net.h"

#include <array>
#include <cstddef>
#include <limits>

#include "base/decimal.h"

namespace vardune::platform {
namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::size_t kLocalField = 1;
constexpr std::size_t kStateField = 3;
constexpr std::size_t kInodeField = 9;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<std::uint16_t> parse_hex_port(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ProcListenRow> parse_proc_net_tcp_row(std::string_view row) {
  std::array<std::string_view, kInodeField + 1> fields;
  std::size_t count = 0;
  for (std::size_t i = 0; i < row.size() && count < fields.size();) {
    if (is_blank(row[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < row.size() && !is_blank(row[end])) ++end;
    fields[count++] = row.substr(i, end - i);
    i = end;
  }
  if (count < fields.size() || fields[kStateField] != kListenState) return std::nullopt;
  const std::string_view local = fields[kLocalField];
  const auto colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_hex_port(local.substr(colon + 1));
  const auto inode = parse_decimal(fields[kInodeField], std::numeric_limits<std::uint64_t>::max());
  if (!port || !inode) return std::nullopt;
  return ProcListenRow{*port, *inode};
}

std::optional<std::uint64_t> parse_socket_link(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with(']')) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  target.remove_suffix(1);
  if (target.starts_with('+')) return std::nullopt;
  return parse_decimal(target, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace vardune::platform
