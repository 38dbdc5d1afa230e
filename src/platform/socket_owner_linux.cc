#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/proc_net.h"
#include "platform/socket_owner.h"

namespace vardune::platform {

bool loopback_peer_is_same_user(std::uint16_t local_port, std::uint16_t remote_port) {
  // The far end's socket has the port we connected to as its own side.
  const ProcEndpoint far = loopback_v4(remote_port);
  const ProcEndpoint near = loopback_v4(local_port);
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A listener on the IPv6 wildcard takes IPv4 connections too; they show in the IPv6 table.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const auto text = read_file(table);
      if (!text) continue;
      if (const auto owner = connection_owner(*text, far, near)) return *owner == ::geteuid();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace vardune::platform
