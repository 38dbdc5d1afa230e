/*
 * Finds local TCP ports in a listening state that the window can offer for publishing.
 * scan_listening_ports counts the scan and filters what system_listening_ports() reports through
 * select_listening_ports. The Windows path runs netstat and tasklist through a given ToolRunner,
 * builds a pid-to-name map from tasklist first, then parses each netstat line against it; the
 * parsers take single lines, so each can be tested alone.
 */
#include "gui/port_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <set>

#include "base/decimal.h"
#include "base/unicode.h"
#include "platform/process.h"

namespace vardune::gui {
namespace {

// Only ports from 1024 to 32767 inclusive are kept.
constexpr std::uint16_t kLowestPort = 1024;
constexpr std::uint16_t kHighestPort = 32767;
// Other instances of this program are not offered for publishing either.
constexpr std::string_view kOwnName = "vardune";

// Atomic, so concurrent scans and reads of listening_port_scans() do not race.
std::atomic<std::uint64_t> scans_made{0};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // parse_decimal is given the type's maximum as its bound, which is what lets the cast narrow.
  const auto value = parse_decimal(text, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  const auto value = parse_decimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

/// `text` split at each line feed, one carriage return before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // Only a carriage return right before a line feed is dropped; a final line without a feed
    // keeps all its bytes.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A trailing line feed yields no empty last line, while an empty line in the middle is kept:
    // "a\r\n\nb\n" gives "a", "" and "b".
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
  }
  return lines;
}

/// `text` split at runs of Unicode white space, without empty fields.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    // next_code_point advances pos, so each step consumes one code point, and at remembers where
    // it began.
    const bool blank = unicode::is_white_space(unicode::next_code_point(text, pos));
    if (blank && start != std::string_view::npos) {
      fields.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string as_utf8(std::string_view bytes) {
  std::string text;
  for (std::size_t pos = 0; pos < bytes.size();) unicode::append_utf8(text, unicode::next_code_point(bytes, pos));
  return text;
}

}  // namespace

std::vector<ListeningPort> scan_listening_ports() {
  scans_made.fetch_add(1);
  return select_listening_ports(system_listening_ports(), platform::current_process_id());
}

std::uint64_t listening_port_scans() { return scans_made.load(); }

std::vector<ListeningPort> select_listening_ports(const std::vector<ListeningPort>& found, std::uint32_t own_pid) {
  std::vector<ListeningPort> kept;
  std::set<std::uint16_t> seen;
  for (const auto& record : found) {
    if (record.port < kLowestPort || record.port > kHighestPort) continue;
    if (record.pid == own_pid || record.name == kOwnName) continue;
    // The first record for a port, in the order found, wins; later ones are dropped before
    // sorting.
    if (!seen.insert(record.port).second) continue;
    kept.push_back(record);
  }
  // Sorted by port, each port now appearing once.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  return kept;
}

bool is_well_known_service(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kServices = {
      "sshd",     "mysqld",    "mongod",     "postgres",     "mariadbd",
      "beam.smp", "memcached", "postmaster", "redis-server", "valkey-server"};
  // An exact, case-sensitive match; tasklist names have ".exe" cut off, so "postgres.exe" arrives
  // here as "postgres".
  return std::find(kServices.begin(), kServices.end(), name) != kServices.end();
}

std::optional<ListeningPort> parse_netstat_line(std::string_view line, const ProcessNames& names) {
  const auto fields = split_fields(line);
  if (fields.size() < 5 || fields[3] != "LISTENING") return std::nullopt;
  const std::string_view local = fields[1];
  const auto colon = local.rfind(':');
  // The port follows the last colon, so "[::]:5432" gives 5432 as well.
  const auto port = parse_port(colon == std::string_view::npos ? local : local.substr(colon + 1));
  const auto pid = parse_pid(fields[4]);
  if (!port || !pid) return std::nullopt;
  const auto name = names.find(*pid);
  // A pid missing from names gives an empty name rather than no entry.
  return ListeningPort{name == names.end() ? std::string() : name->second, *port, *pid};
}

std::optional<TasklistEntry> parse_tasklist_line(std::string_view line) {
  constexpr std::string_view kSeparator = "\",\"";
  const auto first_end = line.find(kSeparator);
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view image = line.substr(0, first_end);
  std::string_view rest = line.substr(first_end + kSeparator.size());
  // For a line "\"notepad.exe\",\"1234\",\"Console\"" the image part is "\"notepad.exe" and the
  // pid part "1234".
  const auto pid = parse_pid(rest.substr(0, rest.find(kSeparator)));
  if (!pid) return std::nullopt;
  // Strips the leading quotes; without ".exe" the whole image name is kept.
  image.remove_prefix(std::min(image.find_first_not_of('"'), image.size()));
  return TasklistEntry{std::string(image.substr(0, image.find(".exe"))), *pid};
}

std::vector<ListeningPort> ports_from_windows_tools(const ToolRunner& run) {
  const auto netstat = run({"netstat", "-ano", "-p", "TCP"});
  // No netstat output means no ports; a failed tasklist only leaves every name empty.
  if (!netstat) return {};
  const std::string tasklist = as_utf8(run({"tasklist", "/FO", "CSV", "/NH"}).value_or(""));
  ProcessNames names;
  for (const auto line : split_lines(tasklist)) {
    if (auto entry = parse_tasklist_line(line)) names.emplace(entry->pid, std::move(entry->name));
  }
  const std::string listing = as_utf8(*netstat);
  std::vector<ListeningPort> ports;
  for (const auto line : split_lines(listing)) {
    if (auto port = parse_netstat_line(line, names)) ports.push_back(std::move(*port));
  }
  return ports;
}

}  // namespace vardune::gui
