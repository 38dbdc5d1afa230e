// The dashboard's state: what the session reported, the rows of the log tables, the latency
// samples, and the selection. Events and keys change it here; drawing only reads it (and moves
// the table's scroll offset), so all of this is exercised without a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tunnel/events.h"

namespace vardune::tui {

using Clock = std::chrono::steady_clock;

/// Rows per log table and samples kept for the statistics.
inline constexpr std::size_t kMaxRows = 500;
inline constexpr std::size_t kMaxSamples = 500;
/// How long a toast replaces the status text in the header.
inline constexpr auto kToastLife = std::chrono::seconds(3);

/// The selected row of the shown table and the index of its first visible row.
struct TableState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
};

struct Status {
  enum class Kind { kConnecting, kOnline, kReconnecting };
  Kind kind = Kind::kConnecting;
  /// Reconnecting only: the last connection error, and seconds until the next attempt.
  std::optional<std::string> error;
  std::uint64_t retry_secs = 0;
};

struct Toast {
  std::string text;
  Clock::time_point at;
  /// Says why a key did nothing, rather than what it did.
  bool warning = false;
};

struct Sample {
  Clock::time_point at;
  std::uint64_t ms = 0;
};

/// A row's wall-clock time: seconds since the epoch, shown in the local time zone.
using WallTime = std::time_t;

struct RequestItem {
  tunnel::RequestLog log;
  WallTime at = 0;
};

struct ConnectionItem {
  tunnel::ConnectionLog log;
  /// When the row was created; kept when a close replaces the log.
  WallTime at = 0;
};

/// What the dashboard does to the world outside its state. Tests replace these.
struct Effects {
  /// Puts text on the clipboard; why not, when that did not work.
  std::function<vardune::Status(std::string_view)> copy;
  /// Opens a URL in the browser; why not, when that did not work.
  std::function<vardune::Status(std::string_view)> open;
  /// Asks the session to stop.
  std::function<void()> stop;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<WallTime()> wall_now = [] { return std::time(nullptr); };
};

/// One key as the dashboard sees it. Letters arrive as characters; `ctrl` marks a Control chord.
struct Key {
  enum class Kind { kChar, kUp, kDown, kPageUp, kPageDown, kHome, kEscape, kOther };
  Kind kind = Kind::kOther;
  char32_t ch = 0;
  bool ctrl = false;
};

struct App {
  App(std::string server, std::string account, std::string target, std::optional<std::string> shaping, bool is_tcp,
      Effects effects);

  TableState table_state;
  std::string server;
  std::string account;
  std::string target;
  std::optional<std::string> shaping;
  bool is_tcp = false;
  std::deque<RequestItem> requests;        // newest first
  std::deque<ConnectionItem> connections;  // newest first
  std::deque<Sample> samples;              // oldest first
  std::optional<tunnel::TunnelInfo> tunnel_info;
  std::optional<std::string> access;
  std::optional<Toast> toast;
  std::optional<std::string> update_version;
  std::optional<std::string> ended_reason;
  Status session_status;
  std::uint64_t total = 0;
  std::uint64_t errors = 0;
  /// Below zero when closes arrive for connections whose opening was not seen.
  std::int64_t open = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t tick = 0;
  bool copied = false;
  Effects effects;

  /// Rows in the table the screen shows (connections for TCP, else requests).
  std::size_t shown_rows() const { return is_tcp ? connections.size() : requests.size(); }
};

void handle_event(App& app, const tunnel::TunnelEvent& event);
void handle_key(App& app, const Key& key);

/// Copies the tunnel's link (public URL, else "vardune connect LINK" for a share) to the
/// clipboard, records in `copied` whether that worked, and returns the clipboard's answer.
/// Nothing, `copied` untouched, without a link.
std::optional<vardune::Status> copy_link(App& app);
void set_toast(App& app, std::string text, bool warning = false);

/// The share link: the connect URL the server gave, else SERVER/@vardune/connect/CODE.
std::string share_link(const App& app, const tunnel::TunnelInfo& info);

/// Duration at index round(p × (k − 1)) of the k sorted sample durations; 0 without samples.
std::uint64_t percentile(const App& app, double p);
/// Samples at most `n` seconds old at `now`, per second.
double count_since(const App& app, std::uint64_t n, Clock::time_point now);
double count_since(const App& app, std::uint64_t n);

/// Whether the Tunnel and Activity panels stand side by side on a screen `width` columns wide,
/// given the widest tunnel-panel line.
bool side_by_side(std::size_t width, std::size_t widest_line);

}  // namespace vardune::tui
