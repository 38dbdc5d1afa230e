// The shared text forms of a request's visitor and of a connection event, as the headless
// printer writes them. Raw relay text: escape it before it reaches a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tunnel/events.h"

namespace vardune::headless::text {

/// "999 B", "1.5 kB", up to "GB", in decimal steps of 1000.
std::string format_bytes(std::uint64_t bytes);
/// "999ms", "3.2s", "2m 5s".
std::string format_duration(std::uint64_t millis);
/// Country, organisation, then each flag, joined by " · "; absent with none of them.
std::optional<std::string> describe_visitor(const tunnel::RequestLog& request);
/// "TCP   open    203.0.113.7  db  NL · Example Org", or for a closing
/// "TCP   closed  203.0.113.7  1.5 kB in, 200 B out, 3.2s  idle".
std::string format_connection_line(const tunnel::ConnectionLog& connection);

}  // namespace vardune::headless::text
