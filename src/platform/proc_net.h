// The Linux kernel's socket tables as text: rows of /proc/net/tcp and /proc/net/tcp6, and the
// targets of the links under /proc/<pid>/fd. Pure functions, so they are checked on every system.
//
// A row of /proc/net/tcp (tcp6 has 32 hex digits of address):
//    sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
//     0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41253 ...
// local_address ends in the port as four hex digits; st 0A is LISTEN; inode names the socket;
// uid is the user that owns the socket (an accepted connection belongs to its listener's owner).
// An address is the kernel's 32-bit words of the address in network order, each printed as a
// number of the machine's byte order: 127.0.0.1 reads 0100007F on a little-endian machine.
#pragma once

#include <array>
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

/// An address and port as the tables show them; IPv4 addresses as IPv4-mapped IPv6 ones
/// (::ffff:a.b.c.d), so that a connection reads the same in both tables.
struct ProcEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const ProcEndpoint&) const = default;
};

/// 127.0.0.1 at `port`.
ProcEndpoint loopback_v4(std::uint16_t port);

/// A socket of either table, in any state.
struct ProcSocketRow {
  ProcEndpoint local;
  ProcEndpoint remote;
  std::uint32_t uid = 0;
  bool operator==(const ProcSocketRow&) const = default;
};

/// The endpoints and owner of any row of /proc/net/tcp or tcp6; nothing for the header line and
/// malformed rows.
std::optional<ProcSocketRow> parse_proc_net_socket_row(std::string_view row);

/// The owner of the socket at `local` connected to `remote`, looked up in the whole text of a
/// table; nothing when no row has that pair.
std::optional<std::uint32_t> connection_owner(std::string_view table, const ProcEndpoint& local,
                                              const ProcEndpoint& remote);

}  // namespace vardune::platform
