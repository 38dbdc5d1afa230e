/*
 * Builds the display strings shared by every front-end. Fractions go through fixed1 for one
 * decimal. Optional pieces are gathered into a vector and joined with join, so absent fields leave
 * no stray separators. Each function depends only on its arguments; relative_time takes both clock
 * readings from the caller.
 */
#include "format/format.h"

#include <cstdio>
#include <vector>

namespace vardune::format {

namespace {

constexpr std::string_view kDot = " · ";

std::string fixed1(double v) {
  char buf[64];
  // "%.1f" rounds to one decimal, so 999.95 prints as "1000.0".
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  // Below 1000 the count is exact, with no decimal.
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB"};
  double v = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Division stops at GB, so 5,000,000,000,000 bytes gives "5000.0 GB". The test uses the
  // unrounded value: 999,950 bytes is 999.95, stays in kB and prints "1000.0 kB".
  while (v >= 1000.0 && unit + 1 < std::size(kUnits)) {
    v /= 1000.0;
    ++unit;
  }
  return fixed1(v) + " " + kUnits[unit];
}

std::string format_duration(std::uint64_t millis) {
  if (millis < 1000) return std::to_string(millis) + "ms";
  // 59,999 ms is 59.999, printed as "60.0s".
  if (millis < 60000) return fixed1(static_cast<double>(millis) / 1000.0) + "s";
  // Whole minutes, then the leftover whole seconds, both truncated: 125,400 ms gives "2m 5s".
  return std::to_string(millis / 60000) + "m " + std::to_string((millis % 60000) / 1000) + "s";
}

std::optional<std::string> describe_visitor(const tunnel::RequestLog& request) {
  std::vector<std::string> parts;
  if (request.country) parts.push_back(*request.country);
  if (request.org) parts.push_back(*request.org);
  parts.insert(parts.end(), request.flags.begin(), request.flags.end());
  if (parts.empty()) return std::nullopt;
  return join(parts, kDot);
}

std::optional<std::string> format_connection_origin(const tunnel::ConnectionLog& connection) {
  std::vector<std::string> parts;
  if (connection.country) parts.push_back(*connection.country);
  if (connection.org) parts.push_back(*connection.org);
  if (parts.empty()) return std::nullopt;
  return join(parts, kDot);
}

std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = 0;
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code point.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string format_connection_line(const tunnel::ConnectionLog& connection) {
  // "open  " is padded to the width of "closed" so that the IP column lines up.
  std::vector<std::string> parts{pad_right(connection.protocol, 4), connection.open ? "open  " : "closed",
                                 connection.ip};
  if (connection.open) {
    if (connection.label) parts.push_back(*connection.label);
    if (auto origin = format_connection_origin(connection)) parts.push_back(std::move(*origin));
  } else {
    parts.push_back(format_bytes(connection.bytes_in) + " in, " + format_bytes(connection.bytes_out) + " out, " +
                    format_duration(connection.duration));
    if (connection.reason) parts.push_back(*connection.reason);
  }
  return join(parts, "  ");
}

std::string relative_time(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // An instant after `now` counts as 0 seconds instead of a negative count.
  const auto n = since >= now ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  if (n <= 4) return "just now";
  if (n < 60) return std::to_string(n) + "s ago";
  if (n < 3600) return std::to_string(n / 60) + "m ago";
  if (n < 86400) return std::to_string(n / 3600) + "h ago";
  return std::to_string(n / 86400) + "d ago";
}

std::string display_host(std::string_view url) {
  // Only the first "://" is removed; without one the whole text is searched for '/'.
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace vardune::format
