// The palette against the design's bytes, and its translation to the toolkit's straight alpha.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/look.h"
#include "gui/palette.h"

namespace vardune::gui {
namespace {

TEST(Palette, EntriesAreTheDesignsStoredBytes) {
  struct Case {
    const char* name;
    Color color;
    Color bytes;
  } cases[] = {
      {"TEXT", TEXT, {0xFA, 0xFA, 0xF9, 0xFF}},
      {"TEXT_MUTED", TEXT_MUTED, {0x79, 0x71, 0x6B, 0xFF}},
      {"PANEL_FILL", PANEL_FILL, {0x11, 0x10, 0x0E, 0xFF}},
      {"CONTROL_FILL", CONTROL_FILL, {0x22, 0x1F, 0x1B, 0xFF}},
      {"HAIRLINE: white at 33/255, premultiplied", HAIRLINE, {33, 33, 33, 33}},
      {"FIELD_STROKE: white at 18/255", FIELD_STROKE, {18, 18, 18, 18}},
      {"RED_TINT: RED at 33/255, rounded", RED_TINT, {32, 15, 15, 33}},
      {"AMBER_TINT: AMBER at 33/255, rounded", AMBER_TINT, {32, 25, 5, 33}},
      {"SELECTION_FILL: TEAL at 36/255, rounded", SELECTION_FILL, {3, 26, 23, 36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.color, c.bytes);
  }
}

// The toolkit blends straight alpha: the colour it is given must paint what the premultiplied
// entry paints over any opaque background.
TEST(Palette, TranslucentEntriesPaintTheSamePixelsInTheToolkit) {
  Color translucent[] = {HAIRLINE, FIELD_STROKE, RED_TINT, AMBER_TINT, SELECTION_FILL};
  Color backgrounds[] = {PANEL_FILL, CARD_FILL, TEXT, rgb(0x000000)};
  for (Color c : translucent) {
    ImVec4 straight = im_color4(c);
    EXPECT_FLOAT_EQ(straight.w, c.a / 255.0f);
    for (Color under : backgrounds) {
      auto check = [&](float toolkit_channel, std::uint8_t premultiplied, std::uint8_t background) {
        double expected = premultiplied + background * (1 - c.a / 255.0);
        double toolkit = toolkit_channel * 255 * straight.w + background * (1 - straight.w);
        EXPECT_NEAR(toolkit, expected, 0.51);
      };
      check(straight.x, c.r, under.r);
      check(straight.y, c.g, under.g);
      check(straight.z, c.b, under.b);
    }
  }
}

}  // namespace
}  // namespace vardune::gui
