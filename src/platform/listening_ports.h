// The TCP ports on which programs of this machine listen, and which program holds each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vardune::platform {

/// One listening TCP socket and its owner.
struct ListeningPort {
  /// The owning process's name without ".exe"; empty when it cannot be seen.
  std::string name;
  std::uint16_t port = 0;
  /// The owning process; 0 when the system does not show it (another user's process).
  std::uint32_t pid = 0;
  bool operator==(const ListeningPort&) const = default;
};

/// Every listening TCP socket (on Linux; Windows lists them with its own tools, see
/// gui/port_scan.h), in the order the system lists them, duplicates included (one port
/// held on two addresses shows twice). Empty when the system's tables cannot be read; never fails.
/// Blocks while it reads: call it from the blocking pool.
std::vector<ListeningPort> listening_tcp_ports();

}  // namespace vardune::platform
