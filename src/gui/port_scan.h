// The listening-port scan of the tunnel list: which local TCP ports some program listens on, and
// which program, so that the user can publish one with a click. Windows reads this from the
// output of netstat and tasklist, whose line parsers live here so that every system checks them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/listening_ports.h"

namespace vardune::gui {

/// One entry of the scan: the process name (without ".exe", possibly empty), port and process id.
using ListeningPort = platform::ListeningPort;

/// The ports the desktop offers, ordered by port; empty when nothing could be read. Blocks while
/// it reads the system's tables: call it from the blocking pool only.
std::vector<ListeningPort> scan_listening_ports();
/// How many times this process has called scan_listening_ports() (the desktop's tests watch it).
std::uint64_t listening_port_scans();
/// The listening sockets as this system lists them, for scan_listening_ports() to select from;
/// each system's port_scan_*.cc reads them. Blocking.
std::vector<ListeningPort> system_listening_ports();

/// Keeps from `found` (in the system's order) the records the desktop offers: ports 1024 to 32767,
/// not held by `own_pid` nor by any process named exactly "vardune", and only the first record of
/// each port. Ordered by port.
std::vector<ListeningPort> select_listening_ports(const std::vector<ListeningPort>& found, std::uint32_t own_pid);

/// True for the process names of plain TCP services ("sshd", "postgres", ...), which the tunnel
/// list opens as TCP tunnels; every other name, the empty one included, is taken for a web server.
/// Case-sensitive.
bool is_well_known_service(std::string_view name);

/// Process id to name, from one run of tasklist.
using ProcessNames = std::map<std::uint32_t, std::string>;

struct TasklistEntry {
  std::string name;
  std::uint32_t pid = 0;
  bool operator==(const TasklistEntry&) const = default;
};

/// One line of `netstat -ano -p TCP`, e.g. "  TCP    0.0.0.0:5432   0.0.0.0:0   LISTENING   4712":
/// the port and process id of a LISTENING line (that word exactly, as the fourth field), named from
/// `names` (empty when absent). Nothing for any other line.
std::optional<ListeningPort> parse_netstat_line(std::string_view line, const ProcessNames& names);

/// One line of `tasklist /FO CSV /NH`, e.g. "\"postgres.exe\",\"4712\",\"Services\",\"0\",\"12,345 K\"":
/// the image name cut before its first ".exe", and the process id. Nothing when the second value
/// is not a process id.
std::optional<TasklistEntry> parse_tasklist_line(std::string_view line);

/// Runs a program from an argument vector and gives its standard output, or nothing when the
/// program cannot be started.
using ToolRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

/// The scan as Windows makes it, through `run`: netstat's listening lines in its order, named from
/// tasklist's output. Nothing at all when netstat cannot be started (tasklist is not run then);
/// empty names when tasklist cannot. Output that is not UTF-8 is read with U+FFFD in its place.
std::vector<ListeningPort> ports_from_windows_tools(const ToolRunner& run);

}  // namespace vardune::gui
