// The few drawing pieces the dashboard needs on top of the terminal library: a cell buffer that
// the whole screen is drawn into, styled lines, a rounded titled block, a table with a header and
// a selectable row, and a sparkline. Nothing here touches the terminal, so frames can be checked
// as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/app.h"

namespace vardune::tui {

struct Color {
  enum class Kind : std::uint8_t { kDefault, kRgb, kWhite };
  Kind kind = Kind::kDefault;
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color{Color::Kind::kRgb, r, g, b}; }

struct Style {
  Color fg;
  Color bg;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

std::size_t line_width(const Line& line);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Cell {
  /// One character (UTF-8); empty for the cell that a wide character on its left covers.
  std::string symbol = " ";
  Style style;
  bool operator==(const Cell&) const = default;
};

/// A screen-sized grid of cells. Writes outside it are cut.
class Buffer {
 public:
  Buffer(int width, int height);
  /// Blank again at the given size, keeping the memory when the size is unchanged (a frame a
  /// tick should not allocate a screen's worth of cells each time).
  void reset(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  /// Writes `text` from (x, y), at most `max_width` cells; returns the cells used.
  int put(int x, int y, std::string_view text, const Style& style, int max_width);
  /// Merges `style` into every cell of `area` (a set colour or bold wins).
  void restyle(Rect area, const Style& style);
  bool operator==(const Buffer&) const = default;
  /// Row `y` as plain text, trailing blanks kept.
  std::string row_text(int y) const;

 private:
  int width_, height_;
  std::vector<Cell> cells_;
};

/// Draws `line` left-aligned in the first row of `area`, cut at its right edge.
void draw_line(Buffer& buf, Rect area, const Line& line);
/// Draws `line` right-aligned in the first row of `area`.
void draw_line_right(Buffer& buf, Rect area, const Line& line);

/// The rounded border with " title " at the top left and one column of padding on each side;
/// returns the inside.
Rect titled_block(Buffer& buf, Rect area, std::string_view title);

struct Column {
  std::string_view header;
  int width;          // fixed width, or the minimum for the one flexible column
  bool fill = false;  // takes what the fixed columns leave
};

/// A table of `rows` (one Line per cell) inside `area` with a header row, two columns of gap,
/// and the selected row highlighted. Moves `state.offset` so that the selection stays in view.
void draw_table(Buffer& buf, Rect area, const std::vector<Column>& columns, const std::vector<std::vector<Span>>& rows,
                TableState& state, const Style& header_style, const Style& selected_style);

/// One bar per value from the left, scaled so the largest fills the height, in eighths.
void draw_sparkline(Buffer& buf, Rect area, const std::vector<std::uint64_t>& values, const Style& style);

}  // namespace vardune::tui
