// The Linux kernel's socket tables as text: rows of /proc/net/tcp and /proc/net/tcp6, and the
// targets of the links under /proc/<pid>/fd. Pure functions, so they are checked on every system.
//
// A row of /proc/net/tcp (tcp6 has 32 hex digits of address):
//    sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
//     0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41253 ...
// local_address ends in the port as four hex digits; st 0A is LISTEN; inode names the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vardune::platform {

struct ProcListenRow {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  bool operator==(const ProcListenRow&) const = default;
};

/// The port and socket inode of a row in the listening state; nothing for the header line, rows
/// in any other state and malformed rows.
std::optional<ProcListenRow> parse_proc_net_tcp_row(std::string_view row);

/// The socket inode of a descriptor link's target "socket:[41253]"; nothing for other targets.
std::optional<std::uint64_t> parse_socket_link(std::string_view target);

}  // namespace vardune::platform
