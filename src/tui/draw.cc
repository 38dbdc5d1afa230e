/*
 * Lays out and paints one dashboard frame into a cell Buffer from the App's state. draw works down
 * the screen with a running row y: the header, then the Tunnel and Activity panels side by side or
 * stacked, then the log table in whatever rows are left, and the key help on the last row. The
 * panels and table turn App fields into Lines and Span rows, pass visitor and server text through
 * safe, and hand them to the widget functions, which clip and place them. Between frames only the
 * table's selection and offset in App and the cache of local minute strings carry over.
 */
#include "tui/draw.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "base/style.h"
#include "base/unicode.h"
#include "format/format.h"
#include "tui/palette.h"

namespace vardune::tui {

namespace {

using palette::kAmber;
using palette::kBorder;
using palette::kBrand;
using palette::kBright;
using palette::kGreen;
using palette::kLight;
using palette::kMuted;
using palette::kRed;
using palette::kSelection;
using palette::kWhite;

constexpr std::string_view kVersion = VARDUNE_VERSION;
// Ten braille frames, picked by app.tick % 10 in the header.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Pads by byte count, which equals cells for the ASCII labels used in this file; longer text comes
// back whole and is not cut.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string one_decimal(double value) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f", value);
  return out;
}

Style fg(Color c, bool bold = false) { return Style{c, {}, bold}; }

struct Stat {
  std::string_view label;
  std::string value;
};

// Visitor and server text never reaches the terminal raw.
std::string safe(std::string_view text) { return style::escape_control(text); }

// Asking the C library for a local time reads the zone file each time, which 500 rows five times
// a second would pay for over and over. Offsets from UTC are whole minutes, so the hour and
// minute of each minute since the epoch are looked up once and kept (only the dashboard thread
// draws, so the shared result of localtime is safe here).
std::string local_hms(WallTime t) {
  // Keyed by minute since the epoch and emptied once it holds 4096 minutes, so it cannot grow
  // without end.
  static std::unordered_map<WallTime, std::string> minutes;
  // Floor division, so times before the epoch land in the minute that holds them: t = -1 gives
  // (-60)/60 = -1, start -60 and second 59.
  const WallTime minute = t >= 0 ? t / 60 : (t - 59) / 60;
  auto it = minutes.find(minute);
  if (it == minutes.end()) {
    if (minutes.size() >= 4096) minutes.clear();
    const WallTime start = minute * 60;
    const std::tm* tm = std::localtime(&start);
    char out[16] = "";
    // When localtime fails, the empty string is cached and the row shows no time.
    if (tm) std::strftime(out, sizeof out, "%H:%M:", tm);
    it = minutes.emplace(minute, out).first;
  }
  if (it->second.empty()) return {};
  // The floor division keeps this between 0 and 59, so two digits are always enough.
  const auto second = static_cast<int>(t - minute * 60);
  std::string out = it->second;
  out.push_back(static_cast<char>('0' + second / 10));
  out.push_back(static_cast<char>('0' + second % 10));
  return out;
}

void draw_header(Buffer& buf, const App& app, Rect area, Clock::time_point now) {
  Line line{{"vard", fg(kWhite, true)}, {"une", fg(kBrand, true)}, {"  v" + std::string(kVersion), fg(kMuted)}};
  if (app.update_version) {
    // Release tags usually carry their own "v" ("v0.3.6"); the line adds one.
    std::string_view version = *app.update_version;
    if (version.starts_with('v')) version.remove_prefix(1);
    line.push_back({"  ↑ v" + safe(version) + " available · vardune update", fg(kAmber)});
  }
  Span right;
  // The toast takes the place of the session state while it is younger than kToastLife. A negative
  // age counts as zero, so a toast stamped after now still shows.
  if (app.toast && std::max(now - app.toast->at, Clock::duration::zero()) < kToastLife) {
    right = {app.toast->text, fg(app.toast->warning ? kAmber : kBright)};
  } else {
    const char* spin = kSpinner[app.tick % 10];
    switch (app.session_status.kind) {
      case Status::Kind::kConnecting:
        right = {std::string(spin) + " connecting", fg(kAmber)};
        break;
      case Status::Kind::kReconnecting:
        // With an error, the retry wait in seconds and the escaped error follow the spinner.
        right = {app.session_status.error ? std::string(spin) + " reconnecting in " + std::to_string(app.session_status.retry_secs) +
                                                        "s · " + safe(*app.session_status.error)
                                          : std::string(spin) + " reconnecting",
                 fg(kAmber)};
        break;
      // Online leaves the right side empty.
      case Status::Kind::kOnline:
        break;
    }
  }
  // Spaces fill the gap so that the right text ends at the area's right edge. With no gap, the
  // right text follows the left text directly and draw_line cuts whatever passes the edge.
  const auto used = static_cast<long>(line_width(line) + unicode::display_width(right.text));
  if (area.w - used > 0) line.push_back({std::string(static_cast<std::size_t>(area.w - used), ' '), {}});
  line.push_back(std::move(right));
  draw_line(buf, area, line);
}

std::vector<std::vector<Span>> request_rows(const App& app) {
  std::vector<std::vector<Span>> rows;
  rows.reserve(app.requests.size());
  for (const auto& item : app.requests) {
    const auto& r = item.log;
    // 2xx is green, 3xx bright and 4xx amber. Anything else, including 1xx, 5xx and 0, is red.
    const Color status = r.status >= 200 && r.status <= 299   ? kGreen
                         : r.status >= 300 && r.status <= 399 ? kBright
                         : r.status >= 400 && r.status <= 499 ? kAmber
                                                              : kRed;
    // Seven spans in the order of kRequestColumns in draw_log_table. A WebSocket entry shows WS in
    // place of its method.
    rows.push_back({{local_hms(item.at), fg(kMuted)},
                    {r.kind == "ws" ? std::string("WS") : safe(r.method), fg({}, true)},
                    {std::to_string(r.status), fg(status, true)},
                    {safe(r.path), {}},
                    {std::to_string(r.duration) + "ms", fg(kLight)},
                    {safe(r.ip), fg(kLight)},
                    {safe(format::describe_visitor(r).value_or("")), fg(kMuted)}});
  }
  return rows;
}

std::vector<std::vector<Span>> connection_rows(const App& app) {
  std::vector<std::vector<Span>> rows;
  rows.reserve(app.connections.size());
  for (const auto& item : app.connections) {
    const auto& c = item.log;
    // Eight spans in the order of kConnectionColumns. While a connection is open, its byte and
    // duration cells stay blank and its state reads open in green.
    rows.push_back({{local_hms(item.at), fg(kMuted)},
                    {safe(c.protocol), fg({}, true)},
                    {safe(c.ip), fg(kLight)},
                    {safe(c.label.value_or("")), {}},
                    {c.open ? std::string() : format::format_bytes(c.bytes_in) + " / " +
                                                          format::format_bytes(c.bytes_out),
                     fg(kLight)},
                    {c.open ? std::string() : format::format_duration(c.duration), fg(kLight)},
                    {c.open ? std::string("open") : safe(c.reason.value_or("")), fg(c.open ? kGreen : kMuted)},
                    {safe(format::format_connection_origin(c).value_or("")), fg(kMuted)}});
  }
  return rows;
}

// A stat's label is padded to line the values up where its column has room for that; else one
// space follows it.
Line stat_line(const Stat& stat, int width) {
  const auto value = static_cast<int>(unicode::display_width(stat.value));
  // stat_row pads the label to 8 cells, so the aligned form fits when 8 plus the value's width
  // stays within the column: the value "12.5" needs 12 of a 15-wide column.
  if (8 + value <= width) return stat_row(stat.label, stat.value);
  return Line{{std::string(stat.label) + " ", fg(kMuted)}, {stat.value, fg({}, true)}};
}

// The stats in as many columns as show every value whole (three, two or one), filled column by
// column; returns the rows they take.
int draw_stats(Buffer& buf, const std::vector<Stat>& stats, Rect inner) {
  const auto count = static_cast<int>(stats.size());
  int columns = 3;
  // Rows needed for the current column count, rounded up: 6 stats take 2 rows in 3 columns and 3
  // rows in 2.
  const auto rows = [&] { return (count + columns - 1) / columns; };
  // The room for a column's text: its share of the width, less a space before the next column.
  const auto width = [&](int c) {
    // Every column but the last gets width/columns less one space, and the last gets the
    // remainder. With inner.w 50 and 3 columns, that is 15, 15 and 18.
    return c + 1 < columns ? inner.w / columns - 1 : inner.w - (columns - 1) * (inner.w / columns);
  };
  const auto whole = [&] {
    for (int i = 0; i < count; ++i) {
      const Stat& s = stats[static_cast<std::size_t>(i)];
      const auto needs = unicode::display_width(s.label) + 1 + unicode::display_width(s.value);
      // Stat i sits in column i / rows(). It fits when its label, one space and its value fit that
      // column's width.
      if (static_cast<int>(needs) > width(i / rows())) return false;
    }
    return true;
  };
  while (columns > 1 && !whole()) --columns;
  for (int i = 0; i < count; ++i) {
    // Filled column by column: with 2 rows, stats 0 and 1 go in column 0, and stats 2 and 3 in
    // column 1.
    const int c = i / rows(), r = i % rows();
    // Stats below the area are skipped, but the returned row count still includes their rows,
    // which pushes the chart down.
    if (r >= inner.h) continue;
    draw_line(buf, Rect{inner.x + c * (inner.w / columns), inner.y + r, width(c), 1},
              stat_line(stats[static_cast<std::size_t>(i)], width(c)));
  }
  return rows();
}

}  // namespace

Line field_row(std::string_view label, Span value) {
  return Line{{pad(label, 11), fg(kMuted)}, std::move(value)};
}

Line stat_row(std::string_view label, std::string value) {
  return Line{{pad(label, 8), fg(kMuted)}, {std::move(value), fg({}, true)}};
}

std::vector<Line> tunnel_lines(const App& app) {
  std::vector<Line> lines;
  const auto& info = app.tunnel_info;
  // A public URL comes before a share code. Extra custom URLs follow on rows with an empty label.
  if (info && info->url) {
    lines.push_back(field_row("Public", {safe(*info->url), fg(kBright, true)}));
    for (const auto& u : info->custom_urls) lines.push_back(field_row("", {safe(u), fg(kBright)}));
  } else if (info && info->share_code) {
    lines.push_back(
        field_row("Share", {"vardune connect " + safe(share_link(app, *info)), fg(kBright, true)}));
  }
  lines.push_back(field_row("Local", {app.target, {}}));
  // Name appears only once tunnel info has arrived.
  if (info)
    lines.push_back(field_row("Name", {info->persistent ? safe(info->id) + "  persistent" : safe(info->id),
                                       {}}));
  lines.push_back(field_row("Account", {safe(app.account) + " · " + app.server, {}}));
  if (app.access) lines.push_back(field_row("Access", {safe(*app.access), fg(kAmber)}));
  if (app.shaping) lines.push_back(field_row("Network", {*app.shaping, fg(kAmber)}));
  return lines;
}

void draw_tunnel_panel(Buffer& buf, const std::vector<Line>& lines, Rect area) {
  // Lines beyond the block's inner height are dropped.
  const Rect inner = titled_block(buf, area, "Tunnel");
  for (int i = 0; i < inner.h && i < static_cast<int>(lines.size()); ++i)
    draw_line(buf, Rect{inner.x, inner.y + i, inner.w, 1}, lines[static_cast<std::size_t>(i)]);
}

void draw_activity(Buffer& buf, const App& app, Rect area, Clock::time_point now) {
  const Rect inner = titled_block(buf, area, "Activity");
  const auto rate = [&](std::uint64_t n) { return one_decimal(count_since(app, n, now) * double(n)); };
  const auto ms = [&](double p) { return std::to_string(percentile(app, p)) + "ms"; };
  // Column by column: three columns of two lines where there is room.
  const std::vector<Stat> stats =
      app.is_tcp ? std::vector<Stat>{{"open", std::to_string(std::max<std::int64_t>(app.open, 0))},
                                     {"total", std::to_string(app.total)},
                                     {"in", format::format_bytes(app.bytes_in)},
                                     {"out", format::format_bytes(app.bytes_out)},
                                     {"per min", rate(60)},
                                     {"p50", ms(0.5)}}
                 : std::vector<Stat>{{"total", std::to_string(app.total)}, {"errors", std::to_string(app.errors)},
                                     {"per min", rate(60)},                 {"per 5m", rate(300)},
                                     {"p50", ms(0.5)},                      {"p90", ms(0.9)}};
  const int rows = draw_stats(buf, stats, inner);
  // The chart takes the rows under the stats and leaves the last inner row for its caption. It is
  // skipped when no room is left.
  const Rect chart{inner.x, inner.y + rows, inner.w, inner.h - rows - 1};
  if (chart.w <= 0 || chart.h <= 0) return;
  const auto n = static_cast<std::size_t>(chart.w);
  std::vector<std::uint64_t> counts(n, 0);
  // One column per second of age, with the newest at the right. In a 40-wide chart, a sample 3.7 s
  // old truncates to age 3 and counts in column 36. Samples 40 s old or more fall off, and a
  // sample stamped after now counts as age 0.
  for (const auto& s : app.samples) {
    const auto age = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::max(now - s.at, Clock::duration::zero())).count());
    if (age < n) ++counts[n - 1 - age];
  }
  draw_sparkline(buf, chart, counts, fg(kBrand));
  // Shorter where the whole caption does not fit, so that the span the chart covers stays.
  const std::string last = "last " + std::to_string(n) + "s";
  std::string caption = std::string(app.is_tcp ? "connections" : "requests") + " per second · " + last;
  if (unicode::display_width(caption) > n) caption = "per second · " + last;
  if (unicode::display_width(caption) > n) caption = last;
  // Right-aligned on the row just below the chart.
  draw_line_right(buf, Rect{inner.x, chart.y + chart.h, inner.w, 1}, Line{{caption, fg(kMuted)}});
}

void draw_log_table(Buffer& buf, App& app, Rect area) {
  const Rect inner = titled_block(buf, area, app.is_tcp ? "Connections" : "Requests");
  // The column marked true fills: path here and protocol for connections take whatever width the
  // fixed columns leave.
  static const std::vector<Column> kRequestColumns{{"time", 8},  {"method", 6},  {"status", 6}, {"path", 16, true},
                                                   {"took", 7},  {"client", 16}, {"where", 28}};
  static const std::vector<Column> kConnectionColumns{{"time", 8},      {"proto", 5},  {"client", 16},
                                                      {"protocol", 16, true}, {"in / out", 18}, {"took", 7},
                                                      {"state", 18},   {"where", 24}};
  // The row builders emit their spans in the same order as these headers.
  const auto rows = app.is_tcp ? connection_rows(app) : request_rows(app);
  draw_table(buf, inner, app.is_tcp ? kConnectionColumns : kRequestColumns, rows, app.table_state, fg(kMuted, true),
             Style{{}, kSelection, true});
  // Placed on the first data row, under the header and inside the block's border and padding.
  if (rows.empty())
    draw_line(buf, Rect{area.x + 2, area.y + 2, std::max(area.w - 4, 0), 1},
              Line{{app.is_tcp ? "Waiting for the first connection" : "Waiting for the first request", fg(kMuted)}});
}

void draw_footer(Buffer& buf, bool is_tcp, Rect area) {
  static constexpr std::pair<std::string_view, std::string_view> kHttp[] = {
      {"q", "quit"}, {"↑↓", "select"}, {"c", "copy url"}, {"o", "open in browser"}, {"d", "dashboard"}};
  static constexpr std::pair<std::string_view, std::string_view> kTcp[] = {
      {"q", "quit"}, {"↑↓", "select"}, {"c", "copy share command"}, {"d", "dashboard"}};
  Line line;
  const auto add = [&](auto& pairs) {
    for (const auto& [key, what] : pairs) {
      // A separator goes before every pair except the first.
      if (!line.empty()) line.push_back({"  ·  ", fg(kBorder)});
      line.push_back({std::string(key), fg(kBright, true)});
      line.push_back({" " + std::string(what), fg(kMuted)});
    }
  };
  if (is_tcp)
    add(kTcp);
  else
    add(kHttp);
  draw_line(buf, area, line);
}

void draw(Buffer& buf, App& app, Clock::time_point now) {
  const int width = buf.width();
  const int height = buf.height();
  const auto lines = tunnel_lines(app);
  std::size_t widest = 0;
  for (const auto& l : lines) widest = std::max(widest, line_width(l));
  const int n = static_cast<int>(lines.size());
  const bool beside = side_by_side(static_cast<std::size_t>(width), widest);

  // One blank column at each side of the screen.
  const int x = 1;
  const int w = std::max(width - 2, 0);
  int y = 0;
  // Rows that the fixed areas want; the table takes the rest and, when the screen is too low,
  // the areas are cut from the bottom.
  draw_header(buf, app, Rect{x, y, w, 1}, now);
  // The header row plus one blank row.
  y += 2;
  if (beside) {
    // Tall enough for the Tunnel lines plus their two border rows, and at least 8 rows for
    // Activity.
    const int band = std::max(n + 2, 8);
    // Tunnel gets 58% of the width and Activity the rest: a w of 100 gives 58 and 42.
    const int left = w * 58 / 100;
    // Heights are capped at the rows left. A cap of zero or less makes titled_block draw nothing.
    draw_tunnel_panel(buf, lines, Rect{x, y, left, std::min(band, height - y)});
    draw_activity(buf, app, Rect{x + left, y, w - left, std::min(band, height - y)}, now);
    y += band;
  } else {
    draw_tunnel_panel(buf, lines, Rect{x, y, w, std::min(n + 2, height - y)});
    y += n + 2;
    // Stacked, Activity is fixed at 8 rows. y advances by the full amounts even when an area is
    // cut, so later areas get zero height.
    draw_activity(buf, app, Rect{x, y, w, std::min(8, std::max(height - y, 0))}, now);
    y += 8;
  }
  // The last screen row is kept for the footer.
  const int table_h = std::max(height - y - 1, 0);
  draw_log_table(buf, app, Rect{x, y, w, table_h});
  // The footer is drawn only when its row is not above the table's first row, so a very low screen
  // loses it.
  if (height - 1 >= y) draw_footer(buf, app.is_tcp, Rect{x, height - 1, w, 1});
}

}  // namespace vardune::tui
