// When the real program draws: a spinner's frames come at a measured pace while it can be seen,
// and a window that cannot be seen (hidden to the tray, or minimised) draws nothing, while it still
// takes in what happens and shows it all in its first frame back.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include "desktop/page_driver.h"
#include "support/mute_server.h"

#undef Status

namespace vardune::gui::testing {
namespace {

// The wait for its next frame that the window's last pass asked for, in ms; -1 for none.
int frame_wait(Desktop& desktop) {
  const std::string answer = desktop.ask("frame-wait");
  if (answer == "frame-wait none") return -1;
  return answer.rfind("frame-wait ", 0) == 0 ? std::stoi(answer.substr(11)) : -2;
}

// Passes of the window, each with a question answered from inside it: the window has woken
// `count` times since, and drawn whatever it was going to draw for them.
void passes(Desktop& desktop, int count) {
  for (int i = 0; i < count; ++i) desktop.state("visible");
}

// What a window manager does to minimise a window and to bring it back: it sets the window's
// WM_STATE (and unmaps it, which is left out here so that nothing but the state can stop frames).
void set_wm_state(XServer& x, Window window, long state) {
  Atom wm_state = XInternAtom(x.display(), "WM_STATE", False);
  long value[2] = {state, 0};
  XChangeProperty(x.display(), window, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(value), 2);
  XSync(x.display(), False);
}

// A spinner is what a person watches while a server is slow: it turns at a few dozen frames a
// second (each frame asks for the next after a wait, not at once), and not at all while hidden.
TEST(DesktopFrames, ASpinnerIsPacedWhileShownAndStillWhileHidden) {
  vardune::testing::MuteServer server;
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x);
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  ASSERT_TRUE(page.type_into("login-server", server.url()));
  ASSERT_TRUE(page.click("login-submit"));
  ASSERT_TRUE(page.wait_for("login", "contacting")) << page.page_state();
  x.xdotool({"mousemove", "0", "0"});

  auto paced = [&] {
    const int wait = frame_wait(desktop);
    return wait >= 20 && wait <= 50;
  };
  EXPECT_TRUE(eventually(paced)) << "shown, the spinner asks for its next frame after " << frame_wait(desktop)
                                 << " ms";
  const std::uint64_t turning = desktop.frames();
  EXPECT_TRUE(eventually([&] { return desktop.frames() > turning + 3; })) << "and it turns";
  keep(page.screen(), "frames-spinner-shown.png", page.area());

  x.xdotool({"key", "super+shift+t"});
  ASSERT_TRUE(eventually([&] { return !x.viewable(desktop.window()); }));
  ASSERT_EQ(desktop.state("visible"), "0");
  const std::uint64_t hidden = desktop.frames();
  passes(desktop, 20);
  EXPECT_EQ(desktop.frames(), hidden) << "hidden, nothing is drawn";
  EXPECT_EQ(frame_wait(desktop), -1) << "and no frame is asked for";
  EXPECT_EQ(page.value("login"), "contacting");

  x.xdotool({"key", "super+shift+t"});
  ASSERT_TRUE(eventually([&] { return x.viewable(desktop.window()); }));
  EXPECT_TRUE(eventually([&] { return desktop.frames() > hidden + 3; })) << "shown again, it turns again";
  EXPECT_TRUE(eventually(paced));
  keep(page.screen(), "frames-spinner-shown-again.png", page.area());
}

// What arrives while the window cannot be seen is taken in (the jobs' messages do not pile up) but
// draws nothing; the window's first frame back shows the latest of it.
TEST(DesktopFrames, AWindowThatCannotBeSeenDrawsNothingAndCatchesUpWhenBack) {
  struct Case {
    const char* why;
    bool tray;
    std::function<void(XServer&, Window)> hide, show;
  } cases[] = {
      {"hidden to the tray", true,
       [](XServer& x, Window) { x.xdotool({"key", "super+shift+t"}); },
       [](XServer& x, Window) { x.xdotool({"key", "super+shift+t"}); }},
      {"minimised by the window manager", false,
       [](XServer& x, Window w) { set_wm_state(x, w, IconicState); },
       [](XServer& x, Window w) { set_wm_state(x, w, NormalState); }},
  };
  constexpr int kMessages = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XServer x;
    if (c.tray) { ASSERT_TRUE(x.start_tray()); }
    Desktop desktop(x);
    PageDriver page(x, desktop);
    ASSERT_TRUE(page.shown());
    const Window window = desktop.window();
    c.hide(x, window);
    if (c.tray) { ASSERT_TRUE(eventually([&] { return !x.viewable(window); })); }
    passes(desktop, 2);

    const std::uint64_t before = desktop.frames();
    // Each message reaches the window as a job's result does, with a wake-up of its own.
    for (int i = 1; i <= kMessages; ++i) {
      ASSERT_EQ(desktop.ask("msg login-failed Failure " + std::to_string(i)), "ok");
    }
    EXPECT_TRUE(page.wait_for_text("login-error", "Failure " + std::to_string(kMessages)))
        << "every message was taken in: " << page.page_state("login-error");
    EXPECT_EQ(desktop.frames(), before) << "no frame for " << kMessages << " messages";

    c.show(x, window);
    ASSERT_TRUE(eventually([&] { return x.viewable(window); }));
    EXPECT_TRUE(eventually([&] { return desktop.frames() > before; })) << "drawn again once it can be seen";
    const auto box = page.where("login-error");
    ASSERT_TRUE(box);
    const Screen screen = page.screen();
    EXPECT_TRUE(page.shows_colour(screen, *box, solid(RED), 40)) << "the error box is on screen";
    keep(screen, std::string("frames-caught-up-") + (c.tray ? "tray" : "minimised") + ".png", page.area());
  }
}

}  // namespace
}  // namespace vardune::gui::testing
