#include "tui/colours.h"

#include "tui/palette.h"

namespace vardune::tui {

namespace {

// The basic colours' values are the user's theme, so a stand-in is picked by what stays the same
// across themes: the hue a basic colour is named for, and whether it is the bright form. Each
// colour of the palette takes the basic colour it is named after, bright where it is a light
// one, so green (an emerald, nearer cyan by value) stays green and the status classes stay
// apart: green, bright cyan, yellow and red. The greys take the theme's grey (bright black) and
// white; with eight colours only white is left, which light themes draw on white, so greys keep
// the terminal's own text colour there.
struct StandIn {
  Color colour;
  int basic16;  // 0 to 15, or -1 for the terminal's own colour
  int basic8;   // 0 to 7, or -1
};
constexpr StandIn kStandIns[] = {
    {palette::kMuted, 8, -1},   {palette::kLight, 7, -1},  {palette::kBorder, 8, -1},
    {palette::kBrand, 6, 6},    {palette::kBright, 14, 6}, {palette::kGreen, 10, 2},
    {palette::kAmber, 11, 3},   {palette::kRed, 9, 1},     {palette::kWhite, 7, 7},
};

// The values that most terminals give the basic colours when the theme does not say otherwise;
// only a colour that is not in the palette is matched against them.
constexpr std::uint8_t kBasicValues[16][3] = {
    {0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},   {0, 0, 238},    {205, 0, 205},
    {0, 205, 205},   {229, 229, 229}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0},    {255, 255, 0},
    {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

// The nearest of the first `count` basic colours; text is never given black, which is the
// background of most terminals.
int nearest_basic(const Color& c, int count, bool text) {
  int best = -1;
  int best_distance = 0;
  for (int i = text ? 1 : 0; i < count; ++i) {
    const int dr = c.r - kBasicValues[i][0], dg = c.g - kBasicValues[i][1], db = c.b - kBasicValues[i][2];
    const int distance = dr * dr + dg * dg + db * db;
    if (best < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

// The basic colour (0 to 15) that stands in for `c`, or -1 for the terminal's own.
int basic_number(const Color& c, int count, bool text) {
  if (c.kind == Color::Kind::kDefault) return -1;
  for (const StandIn& s : kStandIns)
    if (s.colour == c) return count >= 16 ? s.basic16 : s.basic8;
  return nearest_basic(c, count, text);
}

int rich_number(const Color& c, ColourDepth depth) {
  switch (c.kind) {
    case Color::Kind::kDefault: return -1;
    case Color::Kind::kWhite: return 7;
    case Color::Kind::kRgb: return depth == ColourDepth::kDirect ? (c.r << 16) | (c.g << 8) | c.b : nearest_256(c);
  }
  return -1;
}

}  // namespace

ColourDepth colour_depth(int colours) {
  if (colours >= (1 << 24)) return ColourDepth::kDirect;
  if (colours >= 256) return ColourDepth::k256;
  if (colours >= 16) return ColourDepth::kBasic16;
  if (colours >= 8) return ColourDepth::kBasic8;
  return ColourDepth::kNone;
}

BasicColour console_colour(unsigned bits) {
  // The console keeps blue in the lowest bit and red in the third, the other way round from the
  // basic colours' numbers (red 1, blue 4); green stays in the middle.
  const int number = static_cast<int>(((bits & 1) << 2) | (bits & 2) | ((bits & 4) >> 2));
  return BasicColour{number, (bits & 8) != 0};
}

Ink ink_for(const Style& style, const TerminalColours& terminal) {
  Ink ink;
  ink.bold = style.bold;
  const bool background = style.bg.kind != Color::Kind::kDefault;
  switch (terminal.depth) {
    case ColourDepth::kDirect:
    case ColourDepth::k256:
      ink.fg = rich_number(style.fg, terminal.depth);
      ink.bg = rich_number(style.bg, terminal.depth);
      return ink;
    case ColourDepth::kNone:
      ink.reverse = background;
      return ink;
    case ColourDepth::kBasic8:
    case ColourDepth::kBasic16: {
      // The palette's backgrounds are dark shades that only show on a dark theme, and no basic
      // colour behind the text leaves every text colour readable.
      const int count = terminal.depth == ColourDepth::kBasic16 ? 16 : 8;
      ink.fg = basic_number(style.fg, count, true);
      ink.reverse = background;
      return ink;
    }
    case ColourDepth::kConsole16: {
      // The console's terminal library takes the basic colours' numbers (0 to 7) and turns them
      // into the console's own order itself; the bright forms are the bold attribute for the
      // foreground and the dim one for the background.
      const int number = basic_number(style.fg, 16, true);
      ink.reverse = background;
      if (number < 0) return ink;  // no pair: the cell keeps the console's own colours
      ink.fg = number & 7;
      ink.bold = ink.bold || number >= 8;
      ink.bg = terminal.console_bg.number;
      ink.dim = terminal.console_bg.bright;
      return ink;
    }
  }
  return ink;
}

int nearest_256(const Color& c) {
  const auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  const int r = level(c.r), g = level(c.g), b = level(c.b);
  static constexpr int kSteps[] = {0, 95, 135, 175, 215, 255};
  const auto sq = [](int a) { return a * a; };
  const int cube = 16 + 36 * r + 6 * g + b;
  const int cube_dist = sq(kSteps[r] - c.r) + sq(kSteps[g] - c.g) + sq(kSteps[b] - c.b);
  const int avg = (c.r + c.g + c.b) / 3;
  const int grey = avg > 238 ? 23 : avg < 3 ? 0 : (avg - 3) / 10;
  const int gv = 8 + 10 * grey;
  const int grey_dist = sq(gv - c.r) + sq(gv - c.g) + sq(gv - c.b);
  return grey_dist < cube_dist ? 232 + grey : cube;
}

}  // namespace vardune::tui
