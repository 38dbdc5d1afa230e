/*
 * Parses rows of the kernel's TCP socket tables into ports, inodes, owners and endpoints. Each row
 * is cut at blanks into its first ten fields, which are addressed by fixed column index. Hex
 * fields go through parse_hex, and decimal ones through parse_decimal with an upper bound.
 * Addresses of either table are turned into 16-byte IPv4-mapped form, so that rows of both tables
 * compare equal. connection_owner runs the socket-row parser over every line of a whole table and
 * returns the first match.
 */
#include "platform/proc_net.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

#include "base/decimal.h"

namespace vardune::platform {
namespace {

constexpr std::string_view kListenState = "0A";
// Indices count the "sl" column as field 0: in "0: 0100007F:1F90 ...", field 1 is the local
// address and field 3 the state.
constexpr std::size_t kLocalField = 1;
constexpr std::size_t kRemoteField = 2;
constexpr std::size_t kStateField = 3;
constexpr std::size_t kUidField = 7;
constexpr std::size_t kInodeField = 9;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Up to eight hex digits.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
  // Eight hex digits at most, since 16^8 = 2^32 is the most a uint32 holds without overflow.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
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
  return value;
}

std::optional<std::uint16_t> parse_hex_port(std::string_view text) {
  // Four digits keep the value at or below 0xFFFF, so the cast below never truncates; an empty
  // port fails in parse_hex.
  if (text.size() > 4) return std::nullopt;
  const auto value = parse_hex(text);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Splits a row at blanks into at most N fields; the number found.
template <std::size_t N>
std::size_t split_row(std::string_view row, std::array<std::string_view, N>& fields) {
  std::size_t count = 0;
  // Stops after N fields, so anything after the inode is ignored.
  for (std::size_t i = 0; i < row.size() && count < N;) {
    if (is_blank(row[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < row.size() && !is_blank(row[end])) ++end;
    fields[count++] = row.substr(i, end - i);
    i = end;
  }
  return count;
}

// "0100007F:1F90" (IPv4) or 32 hex digits, a colon and the port (IPv6).
std::optional<ProcEndpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const auto port = parse_hex_port(text.substr(colon + 1));
  if (!port || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  ProcEndpoint endpoint;
  endpoint.port = *port;
  // Each word was printed as a number of this machine's byte order: its bytes in memory are the
  // address bytes as they travel.
  const std::size_t words = address.size() / 8;
  // IPv4 (one word) fills bytes 12 to 15; IPv6 (four words) fills all 16 bytes from 0.
  const std::size_t first = 16 - 4 * words;
  for (std::size_t w = 0; w < words; ++w) {
    const auto word = parse_hex(address.substr(w * 8, 8));
    if (!word) return std::nullopt;
    // Copies the word's bytes as they sit in memory: 0100007F parses to 0x0100007F, which a
    // little-endian machine stores as 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(&endpoint.address[first + 4 * w], &*word, 4);
  }
  // Bytes 10 and 11 set to FF give the ::ffff: prefix of an IPv4-mapped address.
  if (words == 1) endpoint.address[10] = endpoint.address[11] = 0xFF;
  return endpoint;
}

}  // namespace

std::optional<ProcListenRow> parse_proc_net_tcp_row(std::string_view row) {
  std::array<std::string_view, kInodeField + 1> fields;
  const std::size_t count = split_row(row, fields);
  // Rows with fewer than ten fields are refused, and so is the header, whose field 3 is "st" and
  // not "0A".
  if (count < fields.size() || fields[kStateField] != kListenState) return std::nullopt;
  const std::string_view local = fields[kLocalField];
  // Only the port and inode are checked; the address before the last colon is not parsed.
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
  // A leading '+' is refused here, so "socket:[+5]" yields nothing.
  if (target.starts_with('+')) return std::nullopt;
  return parse_decimal(target, std::numeric_limits<std::uint64_t>::max());
}

ProcEndpoint loopback_v4(std::uint16_t port) {
  ProcEndpoint endpoint;
  endpoint.address[10] = endpoint.address[11] = 0xFF;
  endpoint.address[12] = 127;
  endpoint.address[15] = 1;
  endpoint.port = port;
  return endpoint;
}

std::optional<ProcSocketRow> parse_proc_net_socket_row(std::string_view row) {
  std::array<std::string_view, kInodeField + 1> fields;
  if (split_row(row, fields) < fields.size()) return std::nullopt;
  // The header's "local_address" has no colon, so parse_endpoint refuses it and the header line
  // yields nothing.
  const auto local = parse_endpoint(fields[kLocalField]);
  const auto remote = parse_endpoint(fields[kRemoteField]);
  // The bound keeps the uid within uint32, so the cast below keeps its value.
  const auto uid = parse_decimal(fields[kUidField], std::numeric_limits<std::uint32_t>::max());
  if (!local || !remote || !uid) return std::nullopt;
  return ProcSocketRow{*local, *remote, static_cast<std::uint32_t>(*uid)};
}

std::optional<std::uint32_t> connection_owner(std::string_view table, const ProcEndpoint& local,
                                              const ProcEndpoint& remote) {
  while (!table.empty()) {
    // A last line without a newline gives npos: substr takes the rest, and the whole remainder is
    // then dropped.
    const auto feed = table.find('\n');
    const auto row = parse_proc_net_socket_row(table.substr(0, feed));
    if (row && row->local == local && row->remote == remote) return row->uid;
    table.remove_prefix(feed == std::string_view::npos ? table.size() : feed + 1);
  }
  return std::nullopt;
}

}  // namespace vardune::platform
