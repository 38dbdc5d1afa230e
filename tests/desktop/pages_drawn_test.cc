// The pages drawn on a toolkit context without a display: what a frame lays out and which textures
// it asks the window for.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>

#include "desktop/headless.h"
#include "desktop/still_window.h"
#include "gui/app.h"
#include "gui/described.h"
#include "gui/pages/detail.h"
#include "gui/pages/pages.h"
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

  void frame() {
    toolkit.frame([&] { page_scroll_area(app, window, app.effects); });
  }
  // The height of what the page laid out in its scroll area (known after a second frame).
  float page_height() {
    frame();
    frame();
    for (ImGuiWindow* w : GImGui->Windows) {
      if (std::strstr(w->Name, "scroll")) return w->ContentSize.y;
    }
    return -1;
  }
};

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

}  // namespace
}  // namespace vardune::gui::testing
