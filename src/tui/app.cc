/*
 * Applies the tunnel's events and the user's keys to an App, and derives the figures the dashboard
 * draws from it. The request and connection tables are kept newest-first and capped at kMaxRows,
 * and the latency samples oldest-first and capped at kMaxSamples. A selected row is moved as rows
 * arrive so it stays on the same item. Clipboard, browser, stop and both clocks go only through
 * app.effects, so the state can be driven with any clocks and outcomes.
 */
#include "tui/app.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/overloaded.h"

namespace vardune::tui {

namespace {

// Rows that PageUp and PageDown move the selection by.
constexpr std::uint64_t kPageRows = 10;

// New rows enter at the top, so a selected row moves down by one to stay on the same item,
// but never past the end of the (already cut) table.
void follow_new_row(App& app) {
  if (!app.table_state.selected) return;
  const std::size_t len = app.shown_rows();
  if (len == 0) return;
  // With selection 3 in a table now 5 long, it becomes 4; at 499 in a full table of 500 it stays
  // 499.
  app.table_state.selected = std::min(*app.table_state.selected + 1, len - 1);
}

// Trims from the back, the oldest end, so at most kMaxRows rows remain after the push.
template <class Item>
void push_front_capped(std::deque<Item>& rows, Item item) {
  rows.push_front(std::move(item));
  while (rows.size() > kMaxRows) rows.pop_back();
}

void add_sample(App& app, std::uint64_t ms) {
  // The time comes from effects.now, so count_since measures ages on the same clock as `now`.
  app.samples.push_back(Sample{app.effects.now(), ms});
  while (app.samples.size() > kMaxSamples) app.samples.pop_front();
}

// Every kind of registration resets the status to online and replaces the access text and tunnel
// info.
void registered(App& app, const tunnel::TunnelInfo& info) {
  app.session_status = Status{};
  app.session_status.kind = Status::Kind::kOnline;
  app.access = info.access;
  app.tunnel_info = info;
  // Quietly: without a clipboard this would come back at every reconnection; the key says why.
  if (!app.copied) {
    if (const auto copied = copy_link(app); copied && copied->ok()) set_toast(app, "Link copied to clipboard");
  }
}

// A key that did nothing says why, with what to do instead, in the header.
void refused(App& app, const Error& error) {
  std::string text = error.to_string();
  if (!error.hint().empty()) text += ": " + error.hint();
  set_toast(app, std::move(text), true);
}

void open_in_browser(App& app, const std::string& url) {
  // Without an open effect the key does nothing, and no toast is shown.
  if (!app.effects.open) return;
  if (vardune::Status opened = app.effects.open(url); !opened) refused(app, opened.error());
}

void on_connection(App& app, const tunnel::ConnectionLog& log) {
  if (log.open) {
    ++app.open;
    ++app.total;
    push_front_capped(app.connections, ConnectionItem{log, app.effects.wall_now()});
    follow_new_row(app);
    return;
  }
  // The open count is signed, so a close whose open was never seen leaves it negative.
  --app.open;
  app.bytes_in += log.bytes_in;
  app.bytes_out += log.bytes_out;
  add_sample(app, log.duration);
  // A close replaces the log of the row with the same key, keeping the row's creation time; if
  // that row was trimmed away or never seen, a new row is added instead.
  auto row = std::find_if(app.connections.begin(), app.connections.end(),
                          [&](const ConnectionItem& item) { return item.log.key == log.key; });
  if (row != app.connections.end()) {
    row->log = log;
    return;
  }
  push_front_capped(app.connections, ConnectionItem{log, app.effects.wall_now()});
  follow_new_row(app);
}

void move_down(App& app, std::size_t by) {
  const std::size_t len = app.shown_rows();
  // Guards len - 1 from wrapping around on an empty table.
  const std::size_t last = len == 0 ? 0 : len - 1;
  if (!app.table_state.selected) {
    // The first press only selects the top row, even when the table is empty.
    app.table_state.selected = 0;
    return;
  }
  // With selection 495, a page of 10 and 500 rows, this gives 499.
  app.table_state.selected = std::min(*app.table_state.selected + by, last);
}

void move_up(App& app, std::size_t by) {
  if (!app.table_state.selected) {
    app.table_state.selected = 0;
    return;
  }
  const std::size_t sel = *app.table_state.selected;
  // With selection 3 and a page of 10, this gives 0 rather than wrapping the unsigned value.
  app.table_state.selected = sel > by ? sel - by : 0;
}

}  // namespace

App::App(std::string server_, std::string account_, std::string target_, std::optional<std::string> shaping_,
         bool is_tcp_, Effects effects_)
    : server(std::move(server_)),
      account(std::move(account_)),
      target(std::move(target_)),
      shaping(std::move(shaping_)),
      is_tcp(is_tcp_),
      effects(std::move(effects_)) {}

void handle_event(App& app, const tunnel::TunnelEvent& event) {
  using E = tunnel::TunnelEvent;
  std::visit(Overloaded{
                 [&](const E::Connecting&) { app.session_status = Status{}; },
                 [&](const E::Online& e) { registered(app, e.info); },
                 [&](const E::Reconnected& e) { registered(app, e.info); },
                 [&](const E::Replaced& e) { registered(app, e.info); },
                 [&](const E::Request& e) {
                   ++app.total;
                   // Status codes of 400 and above count as errors.
                   if (e.log.status >= 400) ++app.errors;
                   add_sample(app, e.log.duration);
                   push_front_capped(app.requests, RequestItem{e.log, app.effects.wall_now()});
                   // Only the shown table moves the selection; in TCP mode the requests table is
                   // hidden.
                   if (!app.is_tcp) follow_new_row(app);
                 },
                 [&](const E::Connection& e) {
                   if (app.is_tcp) {
                     on_connection(app, e.log);
                   } else {
                     // The selection belongs to the requests table; keep it where it is.
                     auto sel = app.table_state.selected;
                     on_connection(app, e.log);
                     // on_connection may call follow_new_row, which would shift a selection that
                     // belongs to the requests table.
                     app.table_state.selected = sel;
                   }
                 },
                 [&](const E::Access& e) {
                   app.access = e.text;
                   set_toast(app, "Access rules updated");
                 },
                 [&](const E::Reconnecting& e) {
                   app.session_status = Status{Status::Kind::kReconnecting, e.error, e.retry_secs};
                 },
                 [&](const E::UpdateAvailable& e) { app.update_version = e.version; },
                 [&](const E::Closed&) {},
                 [&](const E::Ended& e) { app.ended_reason = e.reason; },
             },
             event.value);
}

void handle_key(App& app, const Key& key) {
  switch (key.kind) {
    case Key::Kind::kUp:
      return move_up(app, 1);
    case Key::Kind::kDown:
      return move_down(app, 1);
    case Key::Kind::kPageUp:
      return move_up(app, kPageRows);
    case Key::Kind::kPageDown:
      return move_down(app, kPageRows);
    case Key::Kind::kHome:
    case Key::Kind::kEscape:
      // Clears both the selection and the scroll offset.
      app.table_state = TableState{};
      return;
    case Key::Kind::kOther:
      return;
    case Key::Kind::kChar:
      break;
  }
  switch (key.ch) {
    case U'c':
      if (key.ctrl) {
        if (app.effects.stop) app.effects.stop();
      } else if (const auto copied = copy_link(app)) {
        if (copied->ok()) {
          set_toast(app, "Link copied to clipboard");
        } else {
          refused(app, copied->error());
        }
      }
      return;
    case U'q':
      if (app.effects.stop) app.effects.stop();
      return;
    case U'd':
      if (app.tunnel_info) open_in_browser(app, app.server + "/@vardune/tunnels/" + app.tunnel_info->id);
      return;
    case U'o':
      if (app.tunnel_info && app.tunnel_info->url) open_in_browser(app, *app.tunnel_info->url);
      return;
    default:
      return;
  }
}

std::string share_link(const App& app, const tunnel::TunnelInfo& info) {
  if (info.connect_url) return *info.connect_url;
  // Without a share code the link ends in an empty code.
  return app.server + "/@vardune/connect/" + info.share_code.value_or("");
}

std::optional<vardune::Status> copy_link(App& app) {
  if (!app.tunnel_info) return std::nullopt;
  std::string text;
  if (app.tunnel_info->url) {
    text = *app.tunnel_info->url;
  } else if (app.tunnel_info->share_code) {
    text = "vardune connect " + share_link(app, *app.tunnel_info);
  } else {
    return std::nullopt;
  }
  // A missing copy effect counts as a failed copy with this message, so `copied` stays false and
  // registered tries again next time.
  vardune::Status copied = app.effects.copy ? app.effects.copy(text) : Error("No clipboard in this session");
  app.copied = copied.ok();
  return copied;
}

void set_toast(App& app, std::string text, bool warning) {
  app.toast = Toast{std::move(text), app.effects.now(), warning};
}

std::uint64_t percentile(const App& app, double p) {
  if (app.samples.empty()) return 0;
  std::vector<std::uint64_t> values;
  values.reserve(app.samples.size());
  for (const auto& s : app.samples) values.push_back(s.ms);
  std::sort(values.begin(), values.end());
  // std::round rounds halves away from zero, which is the rule wanted here.
  const auto index = static_cast<std::size_t>(std::round(p * static_cast<double>(values.size() - 1)));
  // Keeps the index in range for p above 1.
  return values[std::min(index, values.size() - 1)];
}

double count_since(const App& app, std::uint64_t n, Clock::time_point now) {
  const auto span = std::chrono::seconds(n);
  std::size_t count = 0;
  for (const auto& s : app.samples)
    if (now - s.at <= span) ++count;
  return static_cast<double>(count) / static_cast<double>(n);
}

double count_since(const App& app, std::uint64_t n) { return count_since(app, n, app.effects.now()); }

bool side_by_side(std::size_t width, std::size_t widest_line) {
  // Below 100 columns the panels are always stacked, which also keeps width - 2 from wrapping.
  if (width < 100) return false;
  // At 120 columns, 118×58/100 is 68 in integer division, so the widest line may be at most 64.
  return widest_line + 4 <= (width - 2) * 58 / 100;
}

}  // namespace vardune::tui
