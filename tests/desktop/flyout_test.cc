// The window's answer to a toggle (a left click on the tray icon, the hot key) when the focus has
// just gone, run frame by frame on a toolkit context without a display. A click on the icon
// takes the focus before its toggle arrives wherever the notification area becomes the active
// window (Windows' taskbar, wine's tray icon window): the shown window must hide all the same.
#include <gtest/gtest.h>

#include <string>

#include "desktop/headless.h"
#include "desktop/still_window.h"
#include "gui/app.h"
#include "support/settings_home.h"

namespace vardune::gui::testing {
namespace {

// A window whose focus the test moves, and which keeps what it was last told.
class FlyoutWindow final : public WindowControl {
 public:
  bool has_focus = true;
  bool shown = true;
  bool minimised = false;
  int focus_requests = 0;

  void close() override {}
  void cancel_close() override {}
  void show() override { shown = true; }
  void hide() override { shown = false; }
  void minimise() override { minimised = true; }
  void unminimise() override { minimised = false; }
  void focus() override {
    ++focus_requests;
    has_focus = shown && !minimised;
  }
  void move(float, float) override {}
  void request_frame(std::chrono::milliseconds) override {}
  void redraw() override {}
  std::function<void()> waker() override { return [] {}; }
  bool focused() const override { return has_focus; }
  bool can_be_seen() const override { return shown && !minimised; }
  bool close_requested() const override { return false; }
  std::optional<std::pair<float, float>> monitor_size() const override { return std::nullopt; }
  float pixels_per_point() const override { return 1; }
  std::uintptr_t upload_texture(const std::uint8_t*, int, int, bool) override { return 1; }
  void free_texture(std::uintptr_t) override {}
};

struct Flyout {
  vardune::testing::SettingsHome home;
  Headless toolkit;
  AppState state{std::make_shared<NoJobs>(), RepaintHandle()};
  std::pair<UnboundedSender<ShellCommand>, Receiver<ShellCommand>> shell = unbounded_channel<ShellCommand>();
  FlyoutWindow window;
  App app{window, state, shell.second, true};

  // Shown, placed and focused, as after its first frames.
  explicit Flyout(bool tray) {
    state.tray = tray;
    app.visible = true;
    app.place_frames = 0;
    frame();
  }
  void frame() {
    toolkit.frame([&] { app.logic(window); });
  }
  void toggle() { shell.first.send(ShellCommand{ShellCommand::Toggle{}}); }
  // The window as a person sees it.
  std::string seen() const {
    if (!window.shown) return "hidden";
    return window.minimised ? "minimised" : window.has_focus ? "in front" : "behind";
  }
};

TEST(Flyout, AToggleRightAfterTheFocusWentHidesTheWindow) {
  struct Case {
    const char* why;
    bool tray;
    bool same_frame;  // the focus goes and the toggle arrives before the next frame
    const char* after_toggle;
    const char* after_next_toggle;
  } cases[] = {
      {"the window hid itself when the click took the focus; the click's toggle keeps it hidden", true, false,
       "hidden", "in front"},
      {"the focus and the toggle arrive together: the window hides", true, true, "hidden", "in front"},
      // Nothing hides a window without a tray icon when it loses the focus; a toggle brings it to
      // the front first.
      {"without a tray icon the window comes to the front", false, true, "in front", "minimised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Flyout flyout(c.tray);
    flyout.window.has_focus = false;
    if (!c.same_frame) {
      flyout.frame();
      EXPECT_EQ(flyout.seen(), c.tray ? "hidden" : "behind") << "the focus went";
    }
    flyout.toggle();
    flyout.frame();
    EXPECT_EQ(flyout.seen(), c.after_toggle);
    // That focus loss explains one toggle: the next click acts as usual.
    flyout.toggle();
    flyout.frame();
    EXPECT_EQ(flyout.seen(), c.after_next_toggle);
  }
}

// A focus that went well before the toggle (the person clicked elsewhere, the window hid) has
// nothing to do with it: the toggle shows the window.
TEST(Flyout, AToggleLongAfterTheFocusWentShowsTheWindow) {
  Flyout flyout(true);
  flyout.window.has_focus = false;
  flyout.frame();
  ASSERT_EQ(flyout.seen(), "hidden");
  flyout.app.focus_lost_at -= std::chrono::seconds(1);
  flyout.toggle();
  flyout.frame();
  EXPECT_EQ(flyout.seen(), "in front");
  EXPECT_TRUE(flyout.app.visible);
}

}  // namespace
}  // namespace vardune::gui::testing
