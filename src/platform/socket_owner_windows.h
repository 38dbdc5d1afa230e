// The Windows check of who holds the far end of a loopback connection, in pieces for
// socket_owner_windows.cc and its tests: the far end's row in the system's TCP tables with owner
// process ids, the user a process runs as, and the decision over the two. Included only by the
// Windows sources of this folder and their tests.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vardune::platform::socket_owner {

/// The process that owns the socket at 127.0.0.1:`far_port` connected to 127.0.0.1:`near_port`,
/// among the rows of an IPv4 table as GetExtendedTcpTable gives them (addresses and ports in
/// network byte order). Nothing when no row has that pair, or when the row names no process
/// (process id 0: a connection that no process has taken yet).
std::optional<DWORD> far_end_pid(const MIB_TCPTABLE_OWNER_PID& table, std::uint16_t near_port, std::uint16_t far_port);
/// The same among the rows of an IPv6 table, where a listener on the IPv6 wildcard keeps the
/// IPv4 connections it accepted, as ::ffff:127.0.0.1.
std::optional<DWORD> far_end_pid(const MIB_TCP6TABLE_OWNER_PID& table, std::uint16_t near_port, std::uint16_t far_port);

/// far_end_pid() in the system's IPv4 table, then in its IPv6 table, read now
/// (GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL).
std::optional<DWORD> system_far_end_pid(std::uint16_t near_port, std::uint16_t far_port);

/// The user of process `pid`'s token (its SID, as bytes). Nothing when the process cannot be
/// opened (another user's process, as a rule, or one that has ended) or its token not read.
std::optional<std::vector<std::uint8_t>> process_user(DWORD pid);

/// What the decision asks of the system; the tests give their own.
struct Lookups {
  std::function<std::optional<DWORD>(std::uint16_t near_port, std::uint16_t far_port)> far_end_pid;
  std::function<std::optional<std::vector<std::uint8_t>>(DWORD pid)> user_of;
  /// Between two looks at the tables.
  std::function<void()> pause;
};

/// How often the tables are read before the far end counts as unknown: its row shows once the
/// system has finished the connection on the listener's side.
inline constexpr int kAttempts = 50;

/// Under wine, whose TCP tables name no owning process (every row has process id 0): whether
/// the far end belongs to the same Linux user as this side's own end, read from the Linux
/// kernel's tables underneath (/proc/net/tcp and tcp6, through wine's mapping of Linux paths).
/// False when they do not show both ends; nothing at all when this is not wine.
std::optional<bool> wine_peer_is_same_user(std::uint16_t near_port, std::uint16_t far_port);

/// True only when the far end's row is found within kAttempts and its process runs as the same
/// user as this one. An unknown far end, a process that cannot be opened and an unreadable user
/// are all false: the caller then sends nothing.
bool peer_is_same_user(const Lookups& lookups, std::uint16_t near_port, std::uint16_t far_port);

}  // namespace vardune::platform::socket_owner
