/*
 * A grid of cells, each a UTF-8 symbol with a style, plus the drawing helpers the dashboard builds
 * its frames from. All text goes through Buffer::put, which lays it out by display width and clips
 * it to a column limit and to the buffer's edges, so callers may pass areas that are too small or
 * partly off screen. draw_line, draw_line_right, titled_block, draw_table and draw_sparkline place
 * spans, borders, rows and bars through put, and restyle recolours cells already written.
 * draw_table also clamps and scrolls the TableState it is given.
 */
#include "tui/widgets.h"

#include <algorithm>

#include "base/unicode.h"
#include "tui/palette.h"

namespace vardune::tui {

std::size_t line_width(const Line& line) {
  std::size_t w = 0;
  for (const auto& s : line) w += unicode::display_width(s.text);
  return w;
}

Buffer::Buffer(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), cells_(static_cast<std::size_t>(width_ * height_)) {}

void Buffer::reset(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // A new size rebuilds the cells. The same size only resets every cell to its default.
  if (width != width_ || height != height_) {
    *this = Buffer(width, height);
    return;
  }
  std::fill(cells_.begin(), cells_.end(), Cell{});
}

// Returns the columns advanced. When x is negative, cells left of column 0 are skipped but still
// counted.
int Buffer::put(int x, int y, std::string_view text, const Style& style, int max_width) {
  if (y < 0 || y >= height_) return 0;
  const int limit = std::min(x + max_width, width_);
  int col = x;
  std::size_t pos = 0;
  while (pos < text.size() && col < limit) {
    const std::size_t start = pos;
    const char32_t cp = unicode::next_code_point(text, pos);
    const int w = static_cast<int>(unicode::display_width(cp));
    if (w == 0) {
      // A combining mark joins the previous cell.
      if (col > x && col - 1 >= 0) at(col - 1, y).symbol.append(text.substr(start, pos - start));
      continue;
    }
    // A wide character that does not fit whole stops the text: "日本" with max_width 3 takes two
    // columns and returns 2.
    if (col + w > limit) break;
    if (col >= 0) {
      at(col, y) = Cell{std::string(text.substr(start, pos - start)), style};
      // The trailing cells of a wide character keep an empty symbol, so row_text emits the
      // character once.
      for (int i = 1; i < w; ++i) at(col + i, y) = Cell{std::string(), style};
    }
    col += w;
  }
  return col - x;
}

void Buffer::restyle(Rect area, const Style& style) {
  for (int y = std::max(area.y, 0); y < std::min(area.y + area.h, height_); ++y)
    for (int x = std::max(area.x, 0); x < std::min(area.x + area.w, width_); ++x) {
      Style& s = at(x, y).style;
      // Default colours keep the cell's own colours. Bold is only ever added, never cleared.
      if (style.fg.kind != Color::Kind::kDefault) s.fg = style.fg;
      if (style.bg.kind != Color::Kind::kDefault) s.bg = style.bg;
      s.bold = s.bold || style.bold;
    }
}

std::string Buffer::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) out += at(x, y).symbol;
  return out;
}

void draw_line(Buffer& buf, Rect area, const Line& line) {
  if (area.h <= 0 || area.w <= 0) return;
  int used = 0;
  for (const auto& span : line) {
    if (used >= area.w) break;
    used += buf.put(area.x + used, area.y, span.text, span.style, area.w - used);
  }
}

void draw_line_right(Buffer& buf, Rect area, const Line& line) {
  const int w = static_cast<int>(line_width(line));
  if (w < area.w) {
    // Shifted so that the line ends at the right edge. A line as wide as the area or wider is
    // drawn from the left and cut.
    area.x += area.w - w;
    area.w = w;
  }
  draw_line(buf, area, line);
}

Rect titled_block(Buffer& buf, Rect area, std::string_view title) {
  if (area.w <= 0 || area.h <= 0) return Rect{area.x, area.y, 0, 0};
  const Style border{palette::kBorder};
  const int right = area.x + area.w - 1;
  const int bottom = area.y + area.h - 1;
  for (int x = area.x; x <= right; ++x) {
    buf.put(x, area.y, "─", border, 1);
    buf.put(x, bottom, "─", border, 1);
  }
  for (int y = area.y; y <= bottom; ++y) {
    buf.put(area.x, y, "│", border, 1);
    buf.put(right, y, "│", border, 1);
  }
  // The corners go last so that they overwrite the edge lines.
  buf.put(area.x, area.y, "╭", border, 1);
  buf.put(right, area.y, "╮", border, 1);
  buf.put(area.x, bottom, "╰", border, 1);
  buf.put(right, bottom, "╯", border, 1);
  if (area.w > 2) {
    std::string t = " ";
    t += title;
    t += ' ';
    buf.put(area.x + 1, area.y, t, Style{palette::kLight, {}, true}, area.w - 2);
  }
  // Inside the border, with one blank column on each side: a 20 by 6 area gives 16 by 4.
  return Rect{area.x + 2, area.y + 1, std::max(area.w - 4, 0), std::max(area.h - 2, 0)};
}

void draw_table(Buffer& buf, Rect area, const std::vector<Column>& columns, const std::vector<std::vector<Span>>& rows,
                TableState& state, const Style& header_style, const Style& selected_style) {
  if (area.w <= 0 || area.h <= 0) return;
  // Column widths: fixed ones as given, the fill column gets the rest but at least its minimum;
  // whatever passes the right edge is cut.
  const int gaps = 2 * (static_cast<int>(columns.size()) - 1);
  int fixed = gaps;
  for (const auto& c : columns)
    if (!c.fill) fixed += c.width;
  std::vector<int> widths;
  // With the request columns, the fixed columns take 71 cells plus 12 for gaps. At area width 120
  // the path column gets 37; at 80 it keeps its 16, and the rightmost columns are cut.
  for (const auto& c : columns) widths.push_back(c.fill ? std::max(c.width, area.w - fixed) : c.width);

  auto draw_cells = [&](int y, const std::vector<Span>& cells) {
    int x = area.x;
    for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
      const int room = std::min(widths[i], area.x + area.w - x);
      if (room <= 0) break;
      buf.put(x, y, cells[i].text, cells[i].style, room);
      x += widths[i] + 2;
    }
  };
  std::vector<Span> header;
  for (const auto& c : columns) header.push_back(Span{std::string(c.header), header_style});
  draw_cells(area.y, header);

  const int visible = area.h - 1;
  if (visible <= 0) return;
  // A selection made while the table is empty (Down before any row) stays, to land on the first
  // row when it comes; past the end of a filled table it moves to the last row.
  if (state.selected && !rows.empty() && *state.selected >= rows.size()) state.selected = rows.size() - 1;
  // An offset past the end moves to the last row, or to 0 when the table is empty.
  if (state.offset > rows.size()) state.offset = rows.empty() ? 0 : rows.size() - 1;
  if (state.selected) {
    const std::size_t sel = *state.selected;
    if (sel < state.offset) state.offset = sel;
    // Scrolls just far enough to show the selection: visible 10, selected 25 and offset 0 give
    // offset 16.
    if (sel >= state.offset + static_cast<std::size_t>(visible)) state.offset = sel + 1 - visible;
  }
  for (int i = 0; i < visible; ++i) {
    const std::size_t r = state.offset + static_cast<std::size_t>(i);
    if (r >= rows.size()) break;
    const int y = area.y + 1 + i;
    draw_cells(y, rows[r]);
    // selected is optional, so this matches only when a row is selected.
    if (state.selected == r) buf.restyle(Rect{area.x, y, area.w, 1}, selected_style);
  }
}

void draw_sparkline(Buffer& buf, Rect area, const std::vector<std::uint64_t>& values, const Style& style) {
  static constexpr const char* kBars[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  const std::uint64_t top = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  if (top == 0 || area.h <= 0) return;
  for (int i = 0; i < area.w && i < static_cast<int>(values.size()); ++i) {
    // Height in eighths of a row, rounded down like a bar chart.
    std::uint64_t eighths = values[static_cast<std::size_t>(i)] * static_cast<std::uint64_t>(area.h) * 8 / top;
    // Filled from the bottom, 8 eighths per row: a value of 7 with a top of 10 over 2 rows gives
    // 11 eighths, which is a full bottom row with ▃ above it.
    for (int row = area.h - 1; row >= 0 && eighths > 0; --row) {
      const std::uint64_t part = std::min<std::uint64_t>(eighths, 8);
      buf.put(area.x + i, area.y + row, kBars[part], style, 1);
      eighths -= part;
    }
  }
}

}  // namespace vardune::tui
