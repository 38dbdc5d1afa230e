/*
 * Decides whether the far end of a loopback connection runs as this process's user, in one of two
 * ways. Under wine, whose TCP tables name no owning process, wine_peer_is_same_user reads the
 * Linux kernel's tables through wine's path mapping and compares the user ids that own the two
 * ends. Elsewhere, loopback_peer_is_same_user hands peer_is_same_user a Lookups built from two
 * functions. system_far_end_pid searches the IPv4 owner-pid table, then the IPv6 one, for the far
 * end's process id. process_user turns a process id into its token's SID bytes. Both ways try up
 * to kAttempts times, 2 ms apart, because the far end's row may not be there yet.
 */
#include "platform/socket_owner_windows.h"

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "platform/proc_net.h"
#include "platform/socket_owner.h"
#include "platform/wide_windows.h"

namespace vardune::platform {
namespace socket_owner {
namespace {

// A table's port field: the port in network byte order in its low 16 bits.
std::uint16_t table_port(DWORD field) { return ::ntohs(static_cast<u_short>(field & 0xFFFF)); }

// The IPv4 loopback address in its IPv4-mapped IPv6 form, ::ffff:127.0.0.1. A listener on the IPv6
// wildcard records the IPv4 connections it accepted in this form.
constexpr std::array<UCHAR, 16> kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};

// Compares all 16 bytes, so any other IPv6 address, ::1 included, does not match.
bool is_mapped_loopback(const UCHAR (&address)[16]) {
  return std::equal(kMappedLoopback.begin(), kMappedLoopback.end(), address);
}

// A process id of 0 marks a row that no process owns yet. It counts as not found, so the caller
// looks again or moves on.
std::optional<DWORD> named_process(DWORD pid) {
  if (pid == 0) return std::nullopt;
  return pid;
}

// The whole table of `family` with owner process ids; empty when it cannot be read. The table
// can grow between the call that sizes it and the one that fills it: a few tries.
std::vector<std::uint8_t> read_table(ULONG family) {
  std::vector<std::uint8_t> buffer;
  DWORD size = 0;
  // The first pass has no buffer, so it asks with a null pointer and size 0. The answer is
  // ERROR_INSUFFICIENT_BUFFER together with the size needed.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD status = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                               TCP_TABLE_OWNER_PID_ALL, 0);
    // Success counts only once a buffer of our own was filled. Any status other than success or
    // too small gives up at once.
    if (status == NO_ERROR && !buffer.empty()) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER && status != NO_ERROR) return {};
    // Adds room for 16 more rows of the larger IPv6 kind, so a table that grows a little before
    // the next call still fits.
    buffer.assign(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID), 0);
    // The next call must be told the size of the whole buffer, slack included.
    size = static_cast<DWORD>(buffer.size());
  }
  // When four passes all fail, the empty result reads to callers as an unreadable table.
  return {};
}

}  // namespace

// The far end is the accepted socket: its own side is far_port and its peer is near_port. This
// process's own row has the two ports the other way round and is not matched.
std::optional<DWORD> far_end_pid(const MIB_TCPTABLE_OWNER_PID& table, std::uint16_t near_port, std::uint16_t far_port) {
  // Converted once to network byte order, the order in which the table stores addresses.
  const DWORD loopback = ::htonl(INADDR_LOOPBACK);
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table.table[i];
    // table_port swaps the low 16 bits to host order. Port 8080 (0x1F90) is stored as the bytes 1F
    // 90, which Windows reads as the low word 0x901F; ntohs turns it back into 0x1F90.
    if (row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback && table_port(row.dwLocalPort) == far_port &&
        table_port(row.dwRemotePort) == near_port) {
      // The first matching row decides, even when its process id is 0.
      return named_process(row.dwOwningPid);
    }
  }
  return std::nullopt;
}

std::optional<DWORD> far_end_pid(const MIB_TCP6TABLE_OWNER_PID& table, std::uint16_t near_port, std::uint16_t far_port) {
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table.table[i];
    // Both sides must be mapped IPv4 loopback. A connection over ::1 is not the IPv4 connection
    // being checked.
    if (is_mapped_loopback(row.ucLocalAddr) && is_mapped_loopback(row.ucRemoteAddr) &&
        table_port(row.dwLocalPort) == far_port && table_port(row.dwRemotePort) == near_port) {
      return named_process(row.dwOwningPid);
    }
  }
  return std::nullopt;
}

std::optional<DWORD> system_far_end_pid(std::uint16_t near_port, std::uint16_t far_port) {
  // A miss in the IPv4 table, a row with process id 0 included, moves on to the IPv6 table.
  if (const auto v4 = read_table(AF_INET); !v4.empty()) {
    // The buffer starts with the table header that GetExtendedTcpTable wrote, so the table is read
    // in place.
    if (auto pid = far_end_pid(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data()), near_port, far_port)) {
      return pid;
    }
  }
  if (const auto v6 = read_table(AF_INET6); !v6.empty()) {
    // The IPv6 table's answer is final, found or not.
    return far_end_pid(*reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data()), near_port, far_port);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> process_user(DWORD pid) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
  const Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The sizing call just above fails by design and only reports the size. A size smaller than a
  // TOKEN_USER means the query itself failed.
  if (size < sizeof(TOKEN_USER)) return std::nullopt;
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return std::nullopt;
  // The SID points into buffer, so its bytes are copied out before buffer goes. Equal byte copies
  // then mean the same user.
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return std::vector<std::uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

bool peer_is_same_user(const Lookups& lookups, std::uint16_t near_port, std::uint16_t far_port) {
  // Pauses before every attempt except the first. Only a missing far end is retried: once a
  // process id is found, that one answer decides, so an unopenable process or an unreadable user
  // gives false at once.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) lookups.pause();
    const auto pid = lookups.far_end_pid(near_port, far_port);
    if (!pid) continue;
    const auto theirs = lookups.user_of(*pid);
    // This process's user is read through user_of too, so tests supply both sides.
    const auto ours = lookups.user_of(::GetCurrentProcessId());
    return theirs && ours && *theirs == *ours;
  }
  return false;
}

std::optional<bool> wine_peer_is_same_user(std::uint16_t near_port, std::uint16_t far_port) {
  // Only wine's kernel32 has it: it names a Linux file by a path that the file API opens.
  using ToDos = WCHAR*(CDECL*)(const char*);
  // Looked up by name at run time, because only wine's kernel32 exports this function. Without it
  // the caller falls back to the system tables.
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const auto to_dos = kernel32 ? reinterpret_cast<ToDos>(reinterpret_cast<void*>(
                                     ::GetProcAddress(kernel32, "wine_get_dos_file_name")))
                               : nullptr;
  if (!to_dos) return std::nullopt;
  auto read_linux_file = [to_dos](const char* linux_path) -> std::optional<std::string> {
    // The returned name is released with HeapFree on the process heap once the file has been read,
    // whether or not the read succeeded.
    WCHAR* dos = to_dos(linux_path);
    if (!dos) return std::nullopt;
    auto text = read_file(std::filesystem::path(dos));
    ::HeapFree(::GetProcessHeap(), 0, dos);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  const ProcEndpoint near_end = loopback_v4(near_port);
  const ProcEndpoint far_end = loopback_v4(far_port);
  // Both answers start empty on each attempt. A value found in one table is kept while the other
  // table is read.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) ::Sleep(2);
    // This side's own end names this process's Linux user. A listener on the IPv6 wildcard
    // takes IPv4 connections too: its end shows in the IPv6 table.
    std::optional<std::uint32_t> ours, theirs;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const auto text = read_linux_file(table);
      if (!text) continue;
      // ours is this side's socket (near_end, with far_end as its peer); theirs is the same pair
      // reversed.
      if (!ours) ours = connection_owner(*text, near_end, far_end);
      if (!theirs) theirs = connection_owner(*text, far_end, near_end);
    }
    // Comparing the owning uids of the two ends does not require knowing which Linux user wine
    // runs as. If either end is missing, the next attempt reads both tables again.
    if (ours && theirs) return *ours == *theirs;
  }
  // This is wine, so after kAttempts without both ends the answer is false, not nothing: the
  // system tables could not help.
  return false;
}

}  // namespace socket_owner

bool loopback_peer_is_same_user(std::uint16_t local_port, std::uint16_t remote_port) {
  // Wine comes first because its tables name no owning process, so the system lookup could never
  // find a far end there.
  if (const auto under_wine = socket_owner::wine_peer_is_same_user(local_port, remote_port)) return *under_wine;
  const socket_owner::Lookups system{
      .far_end_pid = socket_owner::system_far_end_pid,
      .user_of = socket_owner::process_user,
      .pause = [] { ::Sleep(2); },
  };
  return socket_owner::peer_is_same_user(system, local_port, remote_port);
}

}  // namespace vardune::platform
