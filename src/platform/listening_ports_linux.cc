/*
 * Turns the rows of the kernel's IPv4 and IPv6 TCP tables that parse_proc_net_tcp_row accepts into
 * ports, each with the process that holds its socket. The rows' inodes go into a map whose owners
 * start at 0, find_owners fills in pids from every readable process's descriptor links, and each
 * owner's name is then read once per pid. A row whose owner stays 0 comes out with pid 0 and an
 * empty name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/decimal.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/listening_ports.h"
#include "platform/proc_net.h"

namespace vardune::platform {
namespace {

std::vector<ProcListenRow> listening_rows() {
  std::vector<ProcListenRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // Without IPv6 the second table is missing; that only means fewer rows.
    auto text = read_file(table);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto feed = rest.find('\n');
      if (auto row = parse_proc_net_tcp_row(rest.substr(0, feed))) rows.push_back(*row);
      // Without a final newline, feed is npos: substr takes the whole rest and removing
      // rest.size() ends the loop.
      rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
    }
  }
  return rows;
}

/// Fills in the owner of each socket inode in `owners` by reading every process's descriptor
/// links. Processes of other users cannot be read and keep their sockets' owners at 0.
void find_owners(std::unordered_map<std::uint64_t, std::uint32_t>& owners) {
  // Counts the inodes that still have no owner, so the walk through /proc stops as soon as all are
  // found.
  std::size_t missing = owners.size();
  DIR* procs = ::opendir("/proc");
  if (!procs) return;
  while (missing > 0) {
    const dirent* entry = ::readdir(procs);
    if (!entry) break;
    // Entries that are not decimal numbers, such as "self", are not processes and are skipped.
    const auto pid = parse_decimal(entry->d_name, std::numeric_limits<std::uint32_t>::max());
    if (!pid) continue;
    const std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // A process of another user, or one that has ended since readdir listed it, cannot be opened.
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
      // readlinkat adds no terminating null, and a length that fills the buffer may be a cut-off
      // link, so such a link is skipped.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      const auto inode = parse_socket_link(std::string_view(target, static_cast<std::size_t>(n)));
      if (!inode) continue;
      const auto it = owners.find(*inode);
      // A socket shared by several processes keeps the first pid found, and missing drops only
      // once per inode.
      if (it == owners.end() || it->second != 0) continue;
      it->second = static_cast<std::uint32_t>(*pid);
      --missing;
    }
    ::closedir(fds);
  }
  ::closedir(procs);
}

std::string process_name(std::uint32_t pid) {
  auto comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return {};
  std::string_view bytes = *comm;
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  // A process names itself with any bytes; the list shows text.
  std::string name;
  // Each code point next_code_point decodes is written back as UTF-8, so the name is built only
  // from what it returns.
  for (std::size_t pos = 0; pos < bytes.size();) unicode::append_utf8(name, unicode::next_code_point(bytes, pos));
  return name;
}

}  // namespace

std::vector<ListeningPort> listening_tcp_ports() {
  const auto rows = listening_rows();
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  // emplace keeps one entry per inode, even when both tables list the same one.
  for (const auto& row : rows) owners.emplace(row.inode, 0);
  find_owners(owners);
  std::unordered_map<std::uint32_t, std::string> names;
  std::vector<ListeningPort> ports;
  ports.reserve(rows.size());
  for (const auto& row : rows) {
    const std::uint32_t pid = owners[row.inode];
    std::string name;
    if (pid != 0) {
      // Caches names by pid, so a process with many listening sockets has its comm read only once.
      auto [it, fresh] = names.try_emplace(pid);
      if (fresh) it->second = process_name(pid);
      name = it->second;
    }
    ports.push_back({std::move(name), row.port, pid});
  }
  return ports;
}

}  // namespace vardune::platform
