// The text forms that every front-end shows alike: byte sizes, durations, where a visitor comes
// from, one connection on a line, how long ago something happened, and the host of a URL. The
// terminal printers, the dashboard, the headless runner and the desktop all take them from here.
//
// Visitor and server text is returned raw: a terminal front-end escapes control characters
// before printing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/events.h"

namespace vardune::format {

/// "999 B", "1.0 kB", "1000.0 kB" (999,950: the unit steps up only from an unrounded 1000),
/// "1.5 MB", up to "GB". Decimal steps of 1000, lower-case k.
std::string format_bytes(std::uint64_t bytes);
/// "999ms", "1.0s", "60.0s" (59,999), "1m 0s", "2m 5s".
std::string format_duration(std::uint64_t millis);
/// Country, organisation, then each flag, joined by " · "; absent with none of them.
std::optional<std::string> describe_visitor(const tunnel::RequestLog& request);
/// Country and organisation joined by " · "; absent with neither.
std::optional<std::string> format_connection_origin(const tunnel::ConnectionLog& connection);
/// "TCP   open    203.0.113.7  db  NL · Example Org", or for a closing
/// "TCP   closed  203.0.113.7  1.5 kB in, 200 B out, 3.2s  idle".
std::string format_connection_line(const tunnel::ConnectionLog& connection);
/// `text` followed by blanks up to `width` characters (UTF-8 code points); a longer text whole.
std::string pad_right(std::string text, std::size_t width);

/// "just now" up to 4 s, then "{n}s ago", "{n}m ago", "{n}h ago", "{n}d ago" (whole units,
/// truncated). An instant after `now` counts as just now.
std::string relative_time(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now);
/// The host of a URL: what follows the first "://" (or the whole text) up to the first "/".
/// A port stays with the host.
std::string display_host(std::string_view url);

}  // namespace vardune::format
