// The widget helpers measured and clicked on a toolkit context without a display.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "desktop/drawn_text.h"
#include "desktop/headless.h"
#include "gui/fonts.h"
#include "gui/frame_request.h"
#include "gui/look.h"
#include "gui/pages/layout.h"
#include "gui/widgets.h"

namespace vardune::gui {
namespace {

using testing::Headless;
using testing::drawn_lines;

float text_width(Family family, float size, const char* text) {
  return font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, text).x;
}

// True when any vertex of the frame's draw lists has exactly this colour.
bool painted(Color color) {
  ImU32 wanted = im_color(color);
  ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      if (v.col == wanted) return true;
    }
  }
  return false;
}

// The outermost points of the path the toolkit stroked in `color` into `list`, from vertex
// `first` on: its left, top, right and bottom. With plain anti-aliasing (no line texture) the
// stroke's opaque vertices lie on the path itself.
ImRect stroke_path(const ImDrawList* list, int first, Color color) {
  const ImU32 wanted = im_color(color);
  ImRect path(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
  for (int i = first; i < list->VtxBuffer.Size; ++i) {
    if (list->VtxBuffer[i].col == wanted) path.Add(list->VtxBuffer[i].pos);
  }
  return path;
}

bool on_pixel_centre(float x) { return std::fabs(x - 0.5f - std::round(x - 0.5f)) < 0.01f; }

// A 1 px outline covers exactly one row and column of pixels only when its path runs through
// pixel centres. Every outlined control is drawn at whole and at fractional positions.
TEST(Widgets, OutlinesRunThroughPixelCentresWhereverTheControlIs) {
  Headless ui;
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  bool off = false;
  std::string text;
  struct Case {
    const char* why;
    Color stroke;
    bool at_cursor;  // the control starts at the cursor (the switch sits at the row's right end)
    std::function<void()> draw;
  } cases[] = {
      {"secondary button", HAIRLINE, true, [] { styled_button("Copy link", ButtonKind::Secondary, 0); }},
      {"danger button", HAIRLINE, true, [] { styled_button("Stop", ButtonKind::Danger, 0); }},
      {"text field", FIELD_STROKE, true, [&] { text_field("nt-name", text, {200.0f, "", std::nullopt, false, false}); }},
      {"switch, off", HAIRLINE, false, [&] { toggle_row("Launch at login", "", off); }},
      {"card", FIELD_STROKE, true, [] {
         layout::Box box({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14}, 200.0f);
         ImGui::Dummy(ImVec2(50, 20));
       }},
  };
  for (const Case& c : cases) {
    for (float shift : {0.0f, 0.25f, 0.5f, 0.75f}) {
      SCOPED_TRACE(::testing::Message() << c.why << " shifted by " << shift);
      const ImDrawList* list = nullptr;
      int first = 0;  // the window's own border comes before the control
      ui.frame([&] {
        list = ImGui::GetWindowDrawList();
        first = list->VtxBuffer.Size;
        ImGui::SetCursorScreenPos(ImVec2(20 + shift, 40 + shift));
        c.draw();
      });
      const ImRect path = stroke_path(list, first, c.stroke);
      ASSERT_LT(path.Min.x, path.Max.x) << "no outline drawn";
      EXPECT_TRUE(on_pixel_centre(path.Min.x)) << path.Min.x;
      EXPECT_TRUE(on_pixel_centre(path.Min.y)) << path.Min.y;
      EXPECT_TRUE(on_pixel_centre(path.Max.x)) << path.Max.x;
      EXPECT_TRUE(on_pixel_centre(path.Max.y)) << path.Max.y;
      if (c.at_cursor) {
        EXPECT_NEAR(path.Min.x, std::round(20 + shift) + 0.5f, 0.01f) << "the outline's pixels are the control's own";
      }
    }
  }
}

TEST(Widgets, ButtonSizes) {
  Headless ui;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* why;
    const char* text;
    ButtonKind kind;
    float min_width;
    float width;  // < 0: the text's width (in the kind's face) plus 32
    float height;
  } cases[] = {
      {"empty text: only the margins, at the minimum height", "", ButtonKind::Secondary, 0, 32, 34},
      {"fits its text plus 16 on each side", "Reopen", ButtonKind::Ghost, 0, -1, 34},
      {"a primary button measures its text in the semibold face", "Start tunnel", ButtonKind::Primary, 0, -1, 34},
      {"a larger minimum width wins", "Stop", ButtonKind::Danger, 300, 300, 34},
      {"a smaller minimum width loses", "Copy link", ButtonKind::Secondary, 10, -1, 34},
      {"a minimum width that is not a number counts as none", "Copy", ButtonKind::Secondary, nan, -1, 34},
      {"the part after ## only names the button", "Copy##second", ButtonKind::Secondary, 0, -1, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Response r;
    ui.frame([&] { r = styled_button(c.text, c.kind, c.min_width); });
    std::string shown = std::string(c.text).substr(0, std::string(c.text).find("##"));
    Family face = c.kind == ButtonKind::Primary ? Family::kSemibold : Family::kProportional;
    float width = c.width >= 0 ? c.width : text_width(face, 14, shown.c_str()) + 32;
    EXPECT_FLOAT_EQ(r.max.x - r.min.x, width);
    EXPECT_FLOAT_EQ(r.max.y - r.min.y, c.height);
  }
  // The faces really differ, or the primary case above would prove nothing.
  EXPECT_NE(text_width(Family::kSemibold, 14, "Start tunnel"), text_width(Family::kProportional, 14, "Start tunnel"));
}

TEST(Widgets, FullWidthButtonKeepsTheAvailableWidth) {
  Headless ui;
  Response r;
  float available = 0;
  ui.frame([&] {
    available = ImGui::GetContentRegionAvail().x;
    r = styled_button("Go", ButtonKind::Primary, available);
  });
  EXPECT_FLOAT_EQ(r.max.x - r.min.x, available);
}

TEST(Widgets, ButtonColoursFollowHoverAndDisabledState) {
  Headless ui;
  Response r;
  auto draw = [&](bool disabled) {
    return [&r, disabled] {
      if (disabled) ImGui::BeginDisabled();
      r = styled_button("Start", ButtonKind::Primary, 0);
      if (disabled) ImGui::EndDisabled();
    };
  };
  ui.frame(draw(false));
  ImVec2 centre((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);

  ui.frame(draw(false));
  EXPECT_TRUE(painted(PRIMARY));
  EXPECT_FALSE(painted(PRIMARY_HOVER));

  ui.mouse_at(centre);
  ui.frame(draw(false));
  ui.frame(draw(false));
  EXPECT_TRUE(r.hovered);
  EXPECT_TRUE(painted(PRIMARY_HOVER));
  EXPECT_TRUE(painted(ON_PRIMARY));
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);

  ui.frame(draw(true));
  ui.frame(draw(true));
  EXPECT_FALSE(r.hovered);
  EXPECT_TRUE(painted(CONTROL_FILL));
  EXPECT_TRUE(painted(TEXT_MUTED));
  EXPECT_FALSE(painted(PRIMARY_HOVER));
  EXPECT_NE(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
}

TEST(Widgets, ToggleReportsChangedOnlyOnTheFlipFrame) {
  Headless ui;
  bool value = false;
  Response r;
  auto draw = [&] { r = toggle_row("Launch at login", "Start vardune when you sign in", value); };
  ui.frame(draw);
  EXPECT_FLOAT_EQ(r.max.x - r.min.x, 36);
  EXPECT_FLOAT_EQ(r.max.y - r.min.y, 20);
  ImVec2 knob((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);

  ui.mouse_at(knob);
  ui.frame(draw);
  ui.mouse_down(true);
  ui.frame(draw);
  EXPECT_FALSE(r.changed) << "a press alone flips nothing";
  ui.mouse_down(false);
  ui.frame(draw);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(value);
  ui.frame(draw);
  EXPECT_FALSE(r.changed) << "the next frame reports no change";
  EXPECT_TRUE(value);

  ui.click(knob, draw);
  EXPECT_FALSE(value) << "a second click flips it back";
}

TEST(Widgets, ToggleKnobColourFollowsTheValueAtOnceWhileItGlides) {
  Headless ui;
  bool value = false;
  Response r;
  auto draw = [&] { r = toggle_row("Accept self-signed certificates", "", value); };
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(painted(TEXT_LABEL));
  value = true;
  ui.frame(draw);
  EXPECT_TRUE(painted(ON_PRIMARY)) << "the knob is ON_PRIMARY from the first frame";
  EXPECT_TRUE(painted(TEAL));
  // Halfway through the glide the knob is neither at the left nor the right rest position.
  ImDrawList* list = ImGui::GetDrawData()->CmdLists[0];
  float left = r.min.x + 10, right = r.max.x - 10;
  bool between = false;
  ImU32 knob = im_color(ON_PRIMARY);
  float min_x = 1e9f, max_x = -1e9f;
  for (const ImDrawVert& v : list->VtxBuffer) {
    if (v.col != knob) continue;
    min_x = std::min(min_x, v.pos.x);
    max_x = std::max(max_x, v.pos.x);
  }
  float centre = (min_x + max_x) / 2;
  between = centre > left + 0.5f && centre < right - 0.5f;
  EXPECT_TRUE(between) << centre;
  for (int i = 0; i < 10; ++i) ui.frame(draw);
  min_x = 1e9f, max_x = -1e9f;
  for (const ImDrawVert& v : ImGui::GetDrawData()->CmdLists[0]->VtxBuffer) {
    if (v.col != knob) continue;
    min_x = std::min(min_x, v.pos.x);
    max_x = std::max(max_x, v.pos.x);
  }
  EXPECT_NEAR((min_x + max_x) / 2, right, 0.6f) << "at rest 3 px clear of the right end";
}

TEST(Widgets, TextFieldStateIsNamedByItsIdTextAlone) {
  Headless ui;
  std::string text;
  Response in_a, in_b;
  ui.frame([&] {
    ImGui::BeginChild("a", ImVec2(300, 100));
    in_a = text_field("login-key", text, {});
    ImGui::EndChild();
    ImGui::PushID("somewhere else");
    in_b = text_field("login-key", text, {});
    ImGui::PopID();
  });
  EXPECT_EQ(in_a.id, in_b.id);
  EXPECT_EQ(in_a.id, text_field_id("login-key"));
  EXPECT_NE(text_field_id("login-key"), text_field_id("login-server"));

  // Focus given in one place is the same field's focus in another.
  ImVec2 inside(in_a.min.x + 3, in_a.min.y + 3);
  ui.click(inside, [&] {
    ImGui::BeginChild("a", ImVec2(300, 100));
    in_a = text_field("login-key", text, {});
    ImGui::EndChild();
  });
  ui.mouse_at(ImVec2(390, 700));
  ui.frame([&] { in_b = text_field("login-key", text, {}); });
  EXPECT_TRUE(in_b.has_focus) << "a click on the frame's padding focuses the field";
}

TEST(Widgets, TextFieldLayout) {
  Headless ui;
  std::string text;
  struct Case {
    const char* why;
    TextFieldSpec spec;
    float width;  // < 0: the available width
    bool caption;
  } cases[] = {
      {"no label: no caption, the frame starts at the cursor", {std::nullopt, "hint", std::nullopt, false, false}, -1, false},
      {"a label adds a caption and a 6 px gap", {std::nullopt, "", std::string("Server URL"), false, false}, -1, true},
      {"a given width", {200.0f, "", std::nullopt, true, false}, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Response r;
    ImVec2 start;
    float available = 0;
    ui.frame([&] {
      start = ImGui::GetCursorScreenPos();
      available = ImGui::GetContentRegionAvail().x;
      r = text_field("nt-name", text, c.spec);
    });
    EXPECT_FLOAT_EQ(r.max.x - r.min.x, c.width < 0 ? available : c.width);
    EXPECT_FLOAT_EQ(r.max.y - r.min.y, 15 + 18) << "15 px text and 9 px margins";
    float caption = c.caption ? 13 + 6 : 0;
    EXPECT_FLOAT_EQ(r.min.y - start.y, caption);
  }
}

TEST(Widgets, EscapeLeavesATextFieldAndKeepsItsText) {
  Headless ui;
  std::string text = "abc";
  Response r;
  auto draw = [&] { r = text_field("connect-link", text, {}); };
  ui.frame(draw);
  ui.click(ImVec2(r.max.x - 20, r.min.y + 10), draw);  // past the text: the caret goes to its end
  ui.type("def");
  ui.frame(draw);
  ASSERT_TRUE(r.has_focus);
  EXPECT_EQ(text, "abcdef");
  ui.press_escape();
  ui.frame(draw);
  EXPECT_FALSE(r.has_focus);
  EXPECT_TRUE(r.lost_focus);
  EXPECT_EQ(text, "abcdef") << "the toolkit alone would put back \"abc\"";
  ui.frame(draw);
  EXPECT_FALSE(r.has_focus);
}

// What the field draws is read back from the frame: seven "*" where the clear text would be,
// while the bound string keeps the clear text. The same field without masking draws the letters,
// so the reading would see a leak.
TEST(Widgets, PasswordFieldMasksOnlyWhatIsShown) {
  Headless ui;
  const ImFont* face = font(Family::kProportional, 15);
  for (bool masked : {true, false}) {
    SCOPED_TRACE(masked ? "masked" : "clear");
    std::string text = "hunter2";
    TextFieldSpec spec;
    spec.password = masked;
    ui.frame([&] { text_field("nt-password", text, spec); });
    EXPECT_EQ(text, "hunter2");
    const std::vector<std::string> lines = drawn_lines(face);
    EXPECT_EQ(lines, std::vector<std::string>{masked ? "*******" : "hunter2"});
  }
}

// The space below a section heading is the heading's own item spacing (8) plus 4: 12 px to
// the next item, with or without a subtitle.
TEST(Widgets, SectionHeaderLeaves12PxBelowItsHeading) {
  Headless ui;
  for (bool subtitle : {false, true}) {
    SCOPED_TRACE(subtitle ? "with a subtitle" : "title alone");
    float heading_bottom = 0, next_top = 0;
    ui.frame([&] {
      const float top = ImGui::GetCursorScreenPos().y;
      if (subtitle) {
        section_header("Requests", std::string_view("12 so far"));
      } else {
        section_header("Requests");
      }
      heading_bottom = top + font(Family::kSemibold, 16)->FontSize;
      next_top = ImGui::GetCursorScreenPos().y;
      ImGui::Dummy(ImVec2(10, 10));
    });
    EXPECT_FLOAT_EQ(next_top - heading_bottom, 12);
  }
}

TEST(Widgets, FontsOfTheHelpersAreBaked) {
  Headless ui;
  struct Case {
    Family family;
    float size;
  } used[] = {{Family::kProportional, 12.5f}, {Family::kProportional, 13}, {Family::kProportional, 13.5f},
              {Family::kProportional, 14}, {Family::kProportional, 15}, {Family::kMonospace, 15},
              {Family::kSemibold, 14}, {Family::kSemibold, 16}, {Family::kSemibold, 22}, {Family::kBold, 15}};
  for (const Case& c : used) {
    SCOPED_TRACE(c.size);
    ASSERT_NE(font(c.family, c.size), nullptr);
    EXPECT_FLOAT_EQ(font(c.family, c.size)->FontSize, c.size);
  }
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontDefault->FontSize, 14) << "body text";
  // Characters the Plus Jakarta faces lack come from the merged fall-back.
  EXPECT_NE(font(Family::kProportional, 14)->FindGlyphNoFallback(0x2713), nullptr);
  EXPECT_NE(font(Family::kProportional, 14)->FindGlyphNoFallback(0x00B7), nullptr);
}

// A spinner turns at a few dozen frames a second: every frame it draws asks for the next one
// after a short wait. Asked for at once, it kept a core busy drawing hundreds a second.
TEST(Widgets, SpinnerAsksForItsNextFrameAfterAShortWait) {
  Headless ui;
  std::vector<std::chrono::milliseconds> asked;
  set_frame_requester([&](std::chrono::milliseconds wait) { asked.push_back(wait); });
  for (int i = 0; i < 3; ++i) ui.frame([] { layout::spinner(); });
  set_frame_requester(nullptr);
  ASSERT_EQ(asked.size(), 3u) << "one request a frame, so that it keeps turning";
  for (std::chrono::milliseconds wait : asked) {
    EXPECT_GE(wait.count(), 20) << "at most 50 frames a second";
    EXPECT_LE(wait.count(), 50) << "at least 20 frames a second";
  }
}

// Two buttons drawn in turn at the same place, as "Check again" gives way to "Update and restart"
// once the check has answered: a button that appears under the pointer takes no click that began
// before it was on screen, while one that has been on screen takes a click on its release at once.
TEST(Widgets, AButtonTakesNoClickThatBeganBeforeItAppeared) {
  // One frame each: which button is drawn ('-' for none), whether the primary button is down,
  // and how far right of the buttons' middle the pointer is.
  struct Step {
    char shown;
    bool down;
    float right = 0;
  };
  const Step a{'A', false}, a_down{'A', true}, b{'B', false}, b_down{'B', true}, none{'-', false},
      none_down{'-', true};
  // 40 frames of 1/60 s: longer than a double click can take (0.5 s); 22 frames: longer than
  // the toolkit's own double-click time (0.3 s), within a desktop's.
  const std::vector<Step> b_for_a_while(40, b), b_for_a_moment(22, b);
  auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* why;
    std::vector<Step> steps;
    std::string clicks;  // per frame, the button that reported a click ('-' for none)
  } cases[] = {
      {"on screen, a single click acts on its release", {b, b_down, b}, "--B"},
      {"on screen throughout, both clicks of a double click act", {b, b_down, b, b_down, b}, "--B-B"},
      {"pressed before it could be seen: it appeared in the frame that saw the press", {none, b_down, b}, "---"},
      {"held down while it appeared", {a, none_down, b_down, b}, "----"},
      {"the second click of a double click begun on the button it replaced", {a, a_down, a, b, b_down, b},
       "--A---"},
      {"nor the third", {a, a_down, a, b, b_down, b, b_down, b}, "--A-----"},
      {"nor the second click of a slow double click", join({{a, a_down, a}, b_for_a_moment, {b_down, b}}),
       "--A" + std::string(24, '-')},
      {"a click at another place of it is a click of its own",
       {a, a_down, a, b, {'B', false, 20}, {'B', true, 20}, {'B', false, 20}}, "--A---B"},
      {"a new click once the double click is over",
       join({{a, a_down, a}, b_for_a_while, {b_down, b}}), "--A" + std::string(40, '-') + "-B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Headless ui;
    ui.frame([] {});
    ImVec2 centre;
    ui.frame([&] {
      const Response r = styled_button("Check again", ButtonKind::Ghost, 200);
      centre = ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    });
    // Off the buttons for a while, so that nothing before the script counts.
    for (int i = 0; i < 40; ++i) ui.frame([] {});
    std::string clicks;
    for (const Step& step : c.steps) {
      ui.mouse_at(ImVec2(centre.x + step.right, centre.y));
      ui.mouse_down(step.down);
      char clicked = '-';
      ui.frame([&] {
        if (step.shown == 'A' && styled_button("Check again", ButtonKind::Ghost, 200).clicked) clicked = 'A';
        if (step.shown == 'B' && styled_button("Update and restart", ButtonKind::Primary, 200).clicked) clicked = 'B';
      });
      clicks += clicked;
    }
    EXPECT_EQ(clicks, c.clicks);
  }
}

// The same holds for every clickable control of the pages, not only the standard button: a press
// seen in the frame a control appears in goes nowhere, and a click once it is on screen works.
TEST(Widgets, NoClickableControlTakesAPressFromBeforeItAppeared) {
  struct Drawn {
    bool clicked = false;
    ImVec2 min, max;
  };
  bool on = false;
  struct Case {
    const char* why;
    std::function<Drawn()> draw;
  } cases[] = {
      {"switch", [&] {
         const Response r = toggle_row("Launch at login", "", on);
         return Drawn{r.clicked, r.min, r.max};
       }},
      {"back link", [] {
         const Response r = back_link();
         return Drawn{r.clicked, r.min, r.max};
       }},
      {"card", [] {
         layout::Box box({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14}, 200.0f);
         ImGui::Dummy(ImVec2(50, 20));
         const layout::Box::Result r = box.end(ImGui::GetID("card"));
         return Drawn{r.clicked, r.rect.Min, r.rect.Max};
       }},
      {"tab or segment", [] {
         const bool clicked = invisible_button("##tab", ImVec2(80, 30));
         return Drawn{clicked, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Headless ui;
    Drawn drawn;
    ui.frame([&] { drawn = c.draw(); });
    for (int i = 0; i < 40; ++i) ui.frame([] {});
    ui.mouse_at(ImVec2((drawn.min.x + drawn.max.x) / 2, (drawn.min.y + drawn.max.y) / 2));
    ui.frame([] {});
    bool clicked = false;
    auto frame = [&](bool down) {
      ui.mouse_down(down);
      ui.frame([&] { clicked = c.draw().clicked || clicked; });
    };
    frame(true);
    frame(false);
    EXPECT_FALSE(clicked) << "pressed in the frame it appeared in";
    for (int i = 0; i < 40; ++i) frame(false);
    frame(true);
    frame(false);
    EXPECT_TRUE(clicked) << "clicked once on screen";
  }
}

}  // namespace
}  // namespace vardune::gui
