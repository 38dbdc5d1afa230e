// The pages drawn on a toolkit context without a display: what a frame lays out and which textures
// it asks the window for.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/drawn_text.h"
#include "desktop/headless.h"
#include "desktop/still_window.h"
#include "gui/app.h"
#include "gui/described.h"
#include "gui/fonts.h"
#include "gui/look.h"
#include "gui/pages/detail.h"
#include "gui/pages/pages.h"
#include "gui/probe/control_marks.h"
#include "support/demo_history.h"
#include "support/settings_home.h"

namespace vardune::gui::testing {
namespace {

struct Drawn {
  vardune::testing::SettingsHome home;
  Headless toolkit;
  AppState state{std::make_shared<NoJobs>(), RepaintHandle()};
  std::pair<UnboundedSender<ShellCommand>, Receiver<ShellCommand>> shell = unbounded_channel<ShellCommand>();
  StillWindow window;
  App app{window, state, shell.second, true};
  probe::ControlMarks marks;

  void frame() {
    toolkit.frame([&] { page_scroll_area(app, window, app.effects); });
    marks.end_pass();
  }
  // Where the last frame drew the control `name`.
  std::optional<ControlRect> mark(std::string_view name) { return marks.find(name); }
  // The page's scroll area.
  ImGuiWindow* scroll_area() {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (std::strstr(w->Name, "scroll")) return w;
    }
    return nullptr;
  }
  void link() {
    state.config.server_url = "https://relay.test";
    state.config.device_token = "token";
  }
  // The height of what the page laid out in its scroll area (known after a second frame).
  float page_height() {
    frame();
    frame();
    ImGuiWindow* area = scroll_area();
    return area ? area->ContentSize.y : -1;
  }
};

// The contrast ratio of two opaque colours (relative luminance, sRGB).
double contrast(ImU32 a, ImU32 b) {
  auto luminance = [](ImU32 c) {
    auto channel = [](unsigned v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c & 0xFF) + 0.7152 * channel((c >> 8) & 0xFF) + 0.0722 * channel((c >> 16) & 0xFF);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// However long the log, a frame lays out its newest 100 rows: the page stops growing there.
TEST(PagesDrawn, LogsLayOutTheirNewest100RowsWhateverTheyHold) {
  for (const char* kind : {"http", "tcp"}) {
    SCOPED_TRACE(kind);
    auto height = [&](std::size_t rows) {
      Drawn d;
      d.state.page = Page::Detail{*add_described_tunnel(d.state, vardune::testing::demo_tunnel(kind, rows, "t1"))};
      return d.page_height();
    };
    const float full = height(100);
    EXPECT_LT(height(99), full) << "each row takes room below 100";
    EXPECT_EQ(height(150), full);
    EXPECT_EQ(height(500), full);
  }
}

// The code is uploaded with nearest-neighbour filtering, one pixel per module plus a quiet zone
// of 2, only when the link changes; the old texture then goes.
TEST(PagesDrawn, QrTextureIsMadeOncePerLinkWithNearestFiltering) {
  Drawn d;
  const auto id = *add_described_tunnel(d.state, vardune::testing::demo_tunnel("http", 3, "http-1"));
  d.state.page = Page::Detail{id};
  d.frame();
  EXPECT_TRUE(d.window.uploads.empty()) << "nothing until the code is shown";

  d.state.find_tunnel(id)->show_qr = true;
  for (int i = 0; i < 3; ++i) d.frame();
  ASSERT_EQ(d.window.uploads.size(), 1u);
  const std::string first = *d.state.find_tunnel(id)->info->url;
  const auto picture = qr_picture(first);
  ASSERT_TRUE(picture);
  EXPECT_EQ(d.window.uploads[0].width, picture->size);
  EXPECT_EQ(d.window.uploads[0].height, picture->size);
  EXPECT_TRUE(d.window.uploads[0].nearest);

  d.state.find_tunnel(id)->info->url = first + "x";
  d.frame();
  d.frame();
  ASSERT_EQ(d.window.uploads.size(), 2u) << "a new link, a new code";
  EXPECT_EQ(d.window.freed, std::vector<std::uintptr_t>{1});
}

// A page that outgrows the window gets a scroll bar in its right inset: the content keeps its
// width (a card is as wide as on a page that fits), and the bar's grab stands out from the panel.
TEST(PagesDrawn, APageThatScrollsKeepsItsWidthAndItsBarCanBeSeen) {
  float widths[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const int tunnels = i == 0 ? 1 : 20;
    SCOPED_TRACE(tunnels);
    Drawn d;
    d.link();
    for (int t = 0; t < tunnels; ++t) {
      ASSERT_TRUE(add_described_tunnel(d.state, vardune::testing::demo_tunnel("http", 3, "t" + std::to_string(t))));
    }
    d.frame();
    d.frame();
    d.frame();
    const auto card = d.mark("tunnel-1");
    ASSERT_TRUE(card);
    widths[i] = card->x1 - card->x0;
    ImGuiWindow* area = d.scroll_area();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->ScrollbarY, i == 1) << "only the long page scrolls";
    EXPECT_EQ(card->x1, area->Pos.x + area->Size.x - 16) << "16 px from the right edge, bar or not";
    if (i == 0) continue;
    // The grab: what is painted in the bar's strip, right of the content (the toolkit may paint
    // it into the parent's list).
    const ImU32 panel = im_color(PANEL_FILL);
    const ImRect strip(area->Pos.x + area->Size.x - 8, area->Pos.y, area->Pos.x + area->Size.x, area->Pos.y + area->Size.y);
    double best = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (strip.Contains(v.pos) && (v.col >> 24) == 0xFF) best = std::max(best, contrast(v.col, panel));
      }
    }
    EXPECT_GE(best, 3.0) << "the scroll bar is hard to see";
    EXPECT_EQ(area->ScrollMax.x, 0) << "nothing to scroll sideways";
  }
  EXPECT_EQ(widths[0], widths[1]);
}

// Whether a drawn line was cut: it holds an ellipsis, ours ("\u2026") or the toolkit's ("...").
bool cut_short(const std::string& line) {
  return line.find("\u2026") != std::string::npos || line.find("...") != std::string::npos;
}

// A target longer than the status row is cut with "…" inside the page's inset, and its tooltip,
// wrapped, shows all of it inside the window.
TEST(PagesDrawn, ALongTargetIsCutInsideTheRowAndItsTooltipStaysInTheWindow) {
  Drawn d;
  d.link();
  auto description = vardune::testing::demo_tunnel("http", 3, "t1");
  const std::string target = "http://a-rather-long-host-name-for-a-service.internal.example.test:8443/api/v1/health";
  description["target"] = target;
  const auto id = add_described_tunnel(d.state, description);
  ASSERT_TRUE(id);
  d.state.page = Page::Detail{*id};
  d.frame();
  d.frame();
  const auto cut = d.mark("detail-target");
  ASSERT_TRUE(cut);
  ImGuiWindow* area = d.scroll_area();
  ASSERT_NE(area, nullptr);
  EXPECT_LE(cut->x1, area->Pos.x + area->Size.x - 16) << "past the 16 px inset";
  const ImFont* mono = font(Family::kMonospace, 12.5f);
  bool ellipsis = false;
  for (const std::string& line : drawn_lines(mono)) ellipsis |= cut_short(line);
  EXPECT_TRUE(ellipsis) << "cut with an ellipsis";

  d.toolkit.mouse_at(ImVec2((cut->x0 + cut->x1) / 2, (cut->y0 + cut->y1) / 2));
  for (int i = 0; i < 4; ++i) d.frame();  // a tooltip is sized on its first frame, placed on the next
  ImGuiWindow* tip = nullptr;
  for (ImGuiWindow* w : GImGui->Windows) {
    if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) tip = w;
  }
  ASSERT_NE(tip, nullptr) << "no tooltip";
  EXPECT_GE(tip->Pos.x, 0);
  EXPECT_LE(tip->Pos.x + tip->Size.x, ImGui::GetIO().DisplaySize.x);
  std::string shown;
  for (const std::string& line : drawn_lines(mono)) {
    if (!cut_short(line)) shown += line;
  }
  EXPECT_EQ(shown, target) << "the tooltip shows all of the target";
}

// The log is newest first: the page shows the newest 100 rows, the newest at the top, and none
// of the older ones. Each row's path (or address) names its place in the history, and the page
// is read as drawn, at its top and scrolled to its end.
TEST(PagesDrawn, TheRowsShownAreTheNewest100) {
  struct Case {
    const char* kind;
    std::string newest, hundredth;
  } cases[] = {
      // Requests are described oldest first with i counting back from the newest (i = 0).
      {"http", "/r0", "/r99"},
      // Connections are described in the order they opened: the newest is the last (i = 149).
      {"tcp", "c149", "c50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Drawn d;
    const ImFont* mono = font(Family::kMonospace, 12);
    d.link();
    auto description = vardune::testing::demo_tunnel(c.kind, 150, "t1");
    std::size_t count = 0;
    for (auto& event : description["events"]) {
      if (std::string(c.kind) == "http") {
        event["path"] = "/r" + std::to_string(event["ago"].get<std::size_t>() / 7);
      } else {
        event["ip"] = "c" + event["key"].get<std::string>().substr(1);
      }
      ++count;
    }
    ASSERT_GE(count, 150u);
    const auto id = add_described_tunnel(d.state, description);
    ASSERT_TRUE(id);
    d.state.page = Page::Detail{*id};
    d.frame();
    d.frame();
    EXPECT_TRUE(drawn_word(mono, c.newest)) << "the newest row is at the top";
    ImGuiWindow* area = d.scroll_area();
    ASSERT_NE(area, nullptr);
    ImGui::SetScrollY(area, area->ScrollMax.y);
    d.frame();
    d.frame();
    EXPECT_TRUE(drawn_word(mono, c.hundredth)) << "the 100th newest row ends the page";
    for (int older = 0; older < 50; ++older) {
      const std::string word = std::string(c.kind) == "http" ? "/r" + std::to_string(100 + older)
                                                             : "c" + std::to_string(49 - older);
      EXPECT_FALSE(drawn_word(mono, word)) << word;
    }
  }
}

// A double click on "Check again" whose check answers between the two clicks: "Update and restart"
// takes the place under the pointer, and the second click must not start the install, which
// restarts the program and ends every tunnel. A click of its own on the new button does.
TEST(PagesDrawn, ADoubleClickOnCheckAgainInstallsNothing) {
  Drawn d;
  d.state.page = Page::Settings{};
  d.state.update_checked = true;
  d.state.update_check_failed = true;
  d.frame();
  d.frame();
  const auto check = d.mark("Check again");
  ASSERT_TRUE(check);

  // The pointer rests where both buttons are drawn.
  auto press = [&](ImVec2 at, bool down) {
    d.toolkit.mouse_at(at);
    d.toolkit.mouse_down(down);
    d.frame();
  };
  const ImVec2 first((check->x0 + check->x1) / 2, (check->y0 + check->y1) / 2);
  press(first, false);
  press(first, true);
  press(first, false);
  ASSERT_FALSE(d.state.update_checked) << "the first click starts a check";

  d.state.results_tx.send(GuiMsg{GuiMsg::UpdateChecked{"v9.9.9", std::nullopt}});
  d.state.drain_results(d.app.effects);
  d.frame();
  const auto update = d.mark("Update and restart");
  ASSERT_TRUE(update);
  ASSERT_TRUE(first.x > update->x0 && first.x < update->x1 && first.y > update->y0 && first.y < update->y1)
      << "the new button lies under the pointer";
  press(first, true);
  press(first, false);
  press(first, false);
  EXPECT_FALSE(d.state.updating) << "the second click of the double click installs nothing";

  // Once the double click is over (0.5 s), a click is the user's own.
  for (int i = 0; i < 40; ++i) d.frame();
  press(first, true);
  press(first, false);
  EXPECT_TRUE(d.state.updating);
}

}  // namespace
}  // namespace vardune::gui::testing
