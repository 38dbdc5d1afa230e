// The dashboard's colours on terminals with fewer than the 24-bit colours it is drawn in: each
// status class, the links and the name keep a colour of their own wherever the terminal has
// enough colours, and the Windows console gets the numbers its terminal library expects.
#include "tui/colours.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "tui/draw.h"
#include "tui/palette.h"
#include "tui/request_event.h"

namespace vardune::tui {
namespace {

using testing::request_event;

// A frame of a tunnel online at its public URL with one request of each status class, newest
// first: /five, /four, /three, /two. `selected` picks a row.
Buffer frame_with_every_status(std::optional<std::size_t> selected) {
  Effects fx;
  fx.copy = [](std::string_view) { return vardune::Status(); };
  App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, false, fx);
  tunnel::TunnelInfo info;
  info.id = "t1";
  info.url = "https://t1.relay.test";
  handle_event(app, tunnel::TunnelEvent::Online{info});
  handle_event(app, request_event(204, "/two"));
  handle_event(app, request_event(301, "/three"));
  handle_event(app, request_event(404, "/four"));
  handle_event(app, request_event(503, "/five"));
  app.table_state.selected = selected;
  Buffer buf(120, 30);
  draw(buf, app, Clock::now());
  return buf;
}

// The style of the first cell of `text` in the first row that holds `row_marker`.
Style style_of(const Buffer& buf, std::string_view row_marker, std::string_view text) {
  for (int y = 0; y < buf.height(); ++y) {
    const std::string row = buf.row_text(y);
    if (row.find(row_marker) == std::string::npos) continue;
    const auto at = row.find(text);
    if (at == std::string::npos) break;
    return buf.at(static_cast<int>(unicode::display_width(row.substr(0, at))), y).style;
  }
  ADD_FAILURE() << "no \"" << text << "\" in a row with \"" << row_marker << "\"";
  return {};
}

TEST(TerminalColoursTest, EveryStatusClassKeepsAColourOfItsOwn) {
  const Buffer buf = frame_with_every_status(std::nullopt);
  const Buffer selected = frame_with_every_status(1);  // the 404 row
  const Style statuses[] = {style_of(buf, "/two", "204"), style_of(buf, "/three", "301"),
                            style_of(buf, "/four", "404"), style_of(buf, "/five", "503")};
  const Style plain_bold = style_of(buf, "/two", "GET");
  const Style plain = style_of(buf, "Local", "127.0.0.1:3000");
  const Style url = style_of(buf, "Public", "https://t1.relay.test");
  const Style vard = style_of(buf, "vardune  v", "vard");
  const Style une = style_of(buf, "vardune  v", "une");
  const Style selected_404 = style_of(selected, "/four", "404");
  const Style selected_path = style_of(selected, "/four", "/four");

  struct Case {
    const char* terminal;
    int colours;  // what its description offers; -1 for the Windows console
    BasicColour console_bg;
    ColourDepth depth;
    int numbers;  // colour numbers it takes: 0 to numbers - 1
  } cases[] = {
      {"no colour (TERM=vt100)", 0, {}, ColourDepth::kNone, 0},
      {"8 colours (TERM=xterm, the Linux console)", 8, {}, ColourDepth::kBasic8, 8},
      {"16 colours (TERM=xterm-16color)", 16, {}, ColourDepth::kBasic16, 16},
      {"88 colours (TERM=xterm-88color)", 88, {}, ColourDepth::kBasic16, 16},
      {"256 colours (TERM=xterm-256color)", 256, {}, ColourDepth::k256, 256},
      {"24-bit colour (TERM=xterm-direct)", 1 << 24, {}, ColourDepth::kDirect, 1 << 24},
      {"the Windows console on black", -1, {0, false}, ColourDepth::kConsole16, 8},
      {"the Windows console on blue", -1, {4, false}, ColourDepth::kConsole16, 8},
      {"the Windows console on bright white", -1, {7, true}, ColourDepth::kConsole16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    TerminalColours terminal{c.colours < 0 ? ColourDepth::kConsole16 : colour_depth(c.colours), c.console_bg};
    ASSERT_EQ(terminal.depth, c.depth);
    const auto ink = [&](const Style& s) { return ink_for(s, terminal); };
    for (const Style& s : {statuses[0], statuses[1], statuses[2], statuses[3], plain_bold, plain, url, vard, une,
                           selected_404, selected_path}) {
      const Ink i = ink(s);
      // -1 is the terminal's own colour.
      EXPECT_TRUE(i.fg >= -1 && i.fg < c.numbers) << "a colour the terminal does not have: " << i.fg;
      EXPECT_TRUE(i.bg >= -1 && i.bg < c.numbers) << "a colour the terminal does not have: " << i.bg;
    }
    EXPECT_NE(ink(selected_404), ink(statuses[2])) << "the selected row stands out";
    EXPECT_NE(ink(selected_path), ink(plain)) << "also where the text has no colour";
    if (c.depth == ColourDepth::kNone) {
      for (const Style& s : statuses) EXPECT_EQ(ink(s), ink(plain_bold)) << "no colour to give";
      continue;
    }
    for (int a = 0; a < 4; ++a) {
      EXPECT_NE(ink(statuses[a]), ink(plain_bold)) << "status class " << a + 2 << "xx has no colour";
      for (int b = a + 1; b < 4; ++b)
        EXPECT_NE(ink(statuses[a]), ink(statuses[b])) << a + 2 << "xx and " << b + 2 << "xx look alike";
    }
    EXPECT_NE(ink(url), ink(plain)) << "the public URL has no colour";
    EXPECT_NE(ink(une), ink(plain_bold)) << "the name has no colour";
    EXPECT_NE(ink(une), ink(vard)) << "the name is one colour";
  }
}

// The Windows console numbers its colours blue 1, green 2, red 4 (and intensity 8), the other way
// round from the basic colours (red 1, blue 4). The console's terminal library takes the basic
// numbers 0 to 7 for a pair and turns them into the console's order itself (a console number
// there would swap red and blue); a bright foreground is the bold attribute (the console's
// intensity bit), a bright background the dim one; a pair cannot name "the console's own
// colour", so a coloured text names the console's background as it is.
TEST(TerminalColoursTest, WindowsConsoleNumbers) {
  const struct {
    unsigned bits;
    BasicColour colour;
    const char* name;
  } console[] = {
      {0x0, {0, false}, "black"},         {0x1, {4, false}, "blue"},         {0x2, {2, false}, "green"},
      {0x3, {6, false}, "cyan"},          {0x4, {1, false}, "red"},          {0x5, {5, false}, "magenta"},
      {0x6, {3, false}, "dark yellow"},   {0x7, {7, false}, "light grey"},   {0x8, {0, true}, "dark grey"},
      {0x9, {4, true}, "bright blue"},    {0xC, {1, true}, "bright red"},    {0xE, {3, true}, "yellow"},
      {0xF, {7, true}, "white"},
  };
  for (const auto& c : console) EXPECT_EQ(console_colour(c.bits), c.colour) << c.name;

  const Color selection = palette::kSelection;
  const struct {
    Style style;
    BasicColour console_bg;
    Ink ink;
    const char* why;
  } cases[] = {
      {{palette::kGreen, {}, true}, {0, false}, {2, 0, true, false, false}, "2xx: green, bright"},
      {{palette::kBright, {}, true}, {0, false}, {6, 0, true, false, false}, "3xx and the public URL: cyan, bright"},
      {{palette::kAmber, {}, true}, {0, false}, {3, 0, true, false, false}, "4xx: yellow"},
      {{palette::kRed, {}, true}, {0, false}, {1, 0, true, false, false}, "5xx: red, bright"},
      {{palette::kBright, {}, false}, {0, false}, {6, 0, true, false, false}, "a custom URL is bright without bold"},
      {{palette::kBrand, {}, false}, {0, false}, {6, 0, false, false, false}, "the chart's bars: plain cyan"},
      {{palette::kMuted, {}, false}, {0, false}, {0, 0, true, false, false}, "labels: dark grey, bright black"},
      {{palette::kLight, {}, false}, {0, false}, {7, 0, false, false, false}, "titles: light grey"},
      {{palette::kWhite, {}, true}, {0, false}, {7, 0, true, false, false}, "the first half of the name: white"},
      {{{}, {}, true}, {0, false}, {-1, -1, true, false, false}, "no colour: no pair, the console's own"},
      {{{}, selection, true}, {0, false}, {-1, -1, true, false, true}, "the selected row: reverse"},
      {{palette::kAmber, selection, true}, {0, false}, {3, 0, true, false, true}, "a selected 4xx"},
      {{rgb(255, 0, 0), {}, false}, {0, false}, {1, 0, true, false, false}, "outside the palette: the nearest"},
      {{palette::kAmber, {}, true}, {4, false}, {3, 4, true, false, false}, "on a blue console, blue behind"},
      {{palette::kAmber, {}, true}, {7, true}, {3, 7, true, true, false}, "on a bright white console"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ink_for(c.style, TerminalColours{ColourDepth::kConsole16, c.console_bg}), c.ink) << c.why;
}

TEST(TerminalColoursTest, NearestOfThe256Colours) {
  struct Case {
    Color in;
    int index;
    const char* why;
  } cases[] = {
      {rgb(0, 0, 0), 16, "black is the cube's first entry, not the theme's colour 0"},
      {rgb(255, 255, 255), 231, "white is the cube's last entry"},
      {rgb(255, 0, 0), 196, "pure red"},
      {rgb(95, 135, 175), 67, "a colour that is exactly in the cube"},
      {rgb(128, 128, 128), 244, "a grey is nearer on the grey ramp"},
      {rgb(34, 31, 27), 234, "the dark selection background, nearly grey"},
      {rgb(20, 184, 166), 37, "brand teal"},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_256(c.in), c.index) << c.why;
}

}  // namespace
}  // namespace vardune::tui
