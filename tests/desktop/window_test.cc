// The desktop window as a person meets it: the real program on a private X server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/screen_checks.h"
#include "gui/palette.h"
#include "gui/port_scan.h"

#undef Status

namespace vardune::gui::testing {
namespace {

// The tabs' text spans on the top bar, left to right, found from the screen.
std::vector<std::pair<int, int>> tab_spans(const Shown& shown, const Screen& screen) {
  std::vector<std::pair<int, int>> spans;
  int last = -100;
  for (int wx = 100; wx < 340; ++wx) {
    bool ink = false;
    for (int wy = 20; wy < 33 && !ink; ++wy) {
      Screen::Pixel p = shown.pixel(screen, wx, wy);
      ink = p.r > 0x50;  // text, lit or muted, against the dark bar or a tab's fill
    }
    if (!ink) continue;
    if (wx - last > 10) spans.push_back({wx, wx});
    spans.back().second = wx;
    last = wx;
  }
  return spans;
}

// The horizontal centre of the lit tab's fill on the top bar, or -1.
int lit_tab_centre(const Shown& shown, const Screen& screen) {
  int first = -1, last = -1;
  for (int wx = 100; wx < 340; ++wx) {
    if (near(shown.pixel(screen, wx, 17), solid(CONTROL_FILL), 1)) {
      if (first < 0) first = wx;
      last = wx;
    }
  }
  return first < 0 ? -1 : (first + last) / 2;
}

// The listening-port scans the program has made so far (answered without a window).
std::uint64_t port_scans(Desktop& desktop) {
  const std::string answer = desktop.ask("scans");
  return answer.rfind("scans ", 0) == 0 ? std::stoull(answer.substr(6)) : 0;
}

// The program's tray icon once the notification area shows it; nothing when it never does.
std::optional<Window> shown_tray_icon(XServer& x) {
  std::optional<Window> icon;
  if (!eventually([&] { return (icon = x.find_window("vardune-tray", "dev.vardune.cli")) && x.viewable(*icon); })) {
    return std::nullopt;
  }
  return icon;
}

// Whether the program asked the window manager to minimise (iconify) `window`: such a request is
// a WM_CHANGE_STATE message to the root window, which a window manager listens for.
class IconifyWatch {
 public:
  explicit IconifyWatch(XServer& x) : x_(x) {
    XSelectInput(x_.display(), DefaultRootWindow(x_.display()), SubstructureNotifyMask);
    XSync(x_.display(), False);
  }
  bool seen(Window window) {
    Atom change_state = XInternAtom(x_.display(), "WM_CHANGE_STATE", False);
    return eventually([&] {
      while (XPending(x_.display())) {
        XEvent event;
        XNextEvent(x_.display(), &event);
        if (event.type == ClientMessage && event.xclient.message_type == change_state &&
            event.xclient.window == window && event.xclient.data.l[0] == IconicState) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  XServer& x_;
};

// Another program's windows come and go while a test searches the tree and reads their state:
// a window that went between the two reads as gone. Xlib's default handler ended the whole test
// process at such a moment (and that exit hung until ctest's limit: 1 run in 10 of the tray
// restart test under load).
TEST(DesktopXServer, AWindowThatGoesDuringALookReadsAsGone) {
  XServer x;
  Display* other = XOpenDisplay(x.name().c_str());
  ASSERT_NE(other, nullptr);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
      XClassHint hint{const_cast<char*>("churn"), const_cast<char*>("Churn")};
      XSetClassHint(other, w, &hint);
      XMapWindow(other, w);
      XSync(other, False);
      XDestroyWindow(other, w);
      XSync(other, False);
    }
  });
  int seen = 0;
  for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    if (const auto w = x.find_window("churn", "Churn")) {
      ++seen;
      (void)x.viewable(*w);
      (void)x.geometry(*w);
    }
    EXPECT_FALSE(x.find_window("never", "Never").has_value());
  }
  done = true;
  churn.join();
  XCloseDisplay(other);
  EXPECT_GT(seen, 0) << "the churning window was never met: the race was not run";
}

TEST(DesktopWindow, OpensAtTheCornerOfTheWorkArea) {
  struct Case {
    const char* why;
    std::optional<std::vector<long>> work_area;
    int x, y;
  } cases[] = {
      {"no work area published: the monitor less a taskbar of 48", std::nullopt, 1280 - 396 - 12, 800 - 48 - 704 - 12},
      {"the desktop's work area", std::vector<long>{0, 0, 1280, 760}, 1280 - 396 - 12, 760 - 704 - 12},
      // Published as x, y, width, height.
      {"a work area away from the origin", std::vector<long>{100, 20, 900, 760}, 1000 - 396 - 12, 780 - 704 - 12},
      {"a work area exactly as wide as the window: not moved", std::vector<long>{0, 0, 396, 800}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XServer x;
    x.set_work_area(c.work_area);
    Desktop desktop(x);
    Shown shown{x, desktop};
    ASSERT_TRUE(shown.wait());
    std::string out;
    ASSERT_TRUE(x.xdotool({"getwindowgeometry", std::to_string(shown.window)}, &out));
    EXPECT_NE(out.find("Position: " + std::to_string(c.x) + "," + std::to_string(c.y)), std::string::npos) << out;
    EXPECT_NE(out.find("Geometry: 396x704"), std::string::npos) << out;
  }
}

TEST(DesktopWindow, StaysOffTheTaskbarAndThePager) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Atom state = XInternAtom(x.display(), "_NET_WM_STATE", False);
  ASSERT_EQ(XGetWindowProperty(x.display(), shown.window, state, 0, 16, False, XA_ATOM, &type, &format, &count, &after,
                               &data),
            Success);
  std::vector<Atom> atoms(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
  XFree(data);
  for (const char* hint : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(atoms.begin(), atoms.end(), XInternAtom(x.display(), hint, False)), atoms.end()) << hint;
  }
}

TEST(DesktopWindow, LooksAsDesignedAndTabsSwitch) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  Screen screen = x.screenshot();
  keep(screen, "window.png", shown.at);
  EXPECT_TRUE(near(shown.pixel(screen, 200, 400), solid(PANEL_FILL), 1)) << "background";
  EXPECT_TRUE(near(shown.pixel(screen, 200, 100), solid(PANEL_FILL), 1)) << "page area";
  for (auto [wx, wy] : {std::pair{0, 300}, {kWidth - 1, 300}, {200, 0}, {200, kHeight - 1}}) {
    EXPECT_TRUE(near(shown.pixel(screen, wx, wy), over(HAIRLINE, PANEL_FILL))) << "border at " << wx << "," << wy;
  }
  EXPECT_TRUE(near(shown.pixel(screen, 200, 52), over(FIELD_STROKE, PANEL_FILL))) << "line under the top bar";
  EXPECT_TRUE(near(shown.pixel(screen, 200, 51), solid(PANEL_FILL), 1));

  std::vector<std::pair<int, int>> tabs = tab_spans(shown, screen);
  ASSERT_EQ(tabs.size(), 3u);
  auto centre = [](std::pair<int, int> span) { return (span.first + span.second) / 2; };
  EXPECT_NEAR(lit_tab_centre(shown, screen), centre(tabs[0]), 3) << "Tunnels is lit at the start";
  EXPECT_EQ(desktop.state("page"), "tunnels");

  struct Step {
    int tab;
    const char* page;
  } steps[] = {{2, "settings"}, {1, "connect"}, {0, "tunnels"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.page);
    shown.click(centre(tabs[step.tab]), 26);
    ASSERT_TRUE(eventually([&] { return desktop.state("page") == step.page; }));
    desktop.sync();
    Screen after = x.screenshot();
    EXPECT_NEAR(lit_tab_centre(shown, after), centre(tabs[step.tab]), 3);
    if (step.tab == 2) keep(after, "settings-tab.png");
  }
}

// A click whose press and release arrive between two frames, with no input after it: the page it
// opens must still reach the screen. Nothing here asks the window for a frame once the click is
// made (every hook question would draw one), so only the window's own frames can show the change.
TEST(DesktopWindow, AQuickClickShowsItsPageWithoutFurtherInput) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  const std::vector<std::pair<int, int>> tabs = tab_spans(shown, x.screenshot());
  ASSERT_EQ(tabs.size(), 3u);
  auto centre = [](std::pair<int, int> span) { return (span.first + span.second) / 2; };
  for (int round = 0; round < 3; ++round) {
    for (int tab : {2, 1, 0}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", tab " + std::to_string(tab));
      // The pointer comes to rest on the tab first, so that the click is the only input left.
      x.xdotool({"mousemove", std::to_string(shown.at.x + centre(tabs[tab])), std::to_string(shown.at.y + 26)});
      desktop.sync();
      desktop.sync();
      x.xdotool({"click", "1"});
      int lit = -1;
      EXPECT_TRUE(eventually([&] {
        lit = lit_tab_centre(shown, x.screenshot());
        return std::abs(lit - centre(tabs[tab])) <= 3;
      })) << "the lit tab stayed at " << lit;
    }
  }
}

TEST(DesktopWindow, NoticesShowAndExpireOnTheirOwn) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  ASSERT_EQ(desktop.ask("notice Tunnel web is online"), "ok");
  ASSERT_EQ(desktop.ask("reopen web stopped"), "ok");
  ASSERT_EQ(desktop.ask("error Could not reach the server"), "ok");
  desktop.sync();
  desktop.sync();
  Screen screen = x.screenshot();
  keep(screen, "notices.png");
  // Three cards stacked above the bottom edge, each CARD_FILL with a dot: green, green, red.
  int dots = 0, red = 0;
  for (int wy = 450; wy < kHeight - 16; ++wy) {
    Screen::Pixel p = shown.pixel(screen, 16 + 14 + 4, wy);
    if (near(p, solid(GREEN), 8)) ++dots;
    if (near(p, solid(RED), 8)) ++dots, ++red;
  }
  EXPECT_GT(dots, 0);
  EXPECT_GT(red, 0) << "the error notice's dot is RED";
  EXPECT_TRUE(near(shown.pixel(screen, kWidth / 2 + 60, kHeight - 16 - 4), solid(CARD_FILL), 2)) << "a card";

  // Nothing moves the mouse: the window wakes itself to let them go.
  EXPECT_TRUE(eventually([&] { return desktop.state("notices") == "1"; })) << "plain notices go after 3 s";
  EXPECT_EQ(desktop.state("notices"), "1") << "the one with Reopen stays longer";
  EXPECT_TRUE(eventually([&] { return desktop.state("notices") == "0"; })) << "and goes after 8 s";
  std::uint64_t settled = settled_frames(desktop);
  EXPECT_NE(settled, 0u) << "no more frames once the last notice is gone";
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(desktop.frames(), settled);
}

TEST(DesktopWindow, JobResultsReachTheWindowThroughTheirChannel) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  struct Case {
    const char* msg;
    const char* notices;
    const char* why;
  } cases[] = {
      {"msg linked Linked to relay.example", "1", "a finished link is announced"},
      {"msg update-installed The installer failed", "2", "a failed install is an error notice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(desktop.ask(c.msg), "ok");
    EXPECT_TRUE(eventually([&] { return desktop.state("notices") == c.notices; }));
  }
  EXPECT_EQ(desktop.ask("msg no-such-kind"), "bad msg");
  EXPECT_EQ(desktop.ask("msg probe x"), "bad msg");
}

TEST(DesktopWindow, ReopenRemovesItsNoticeAtOnce) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  ASSERT_EQ(desktop.ask("reopen web stopped"), "ok");
  desktop.sync();
  desktop.sync();
  // The card is 54 high (34 px button and margins of 10) and ends 16 above the bottom; the
  // button ends 14 in from the card's right edge.
  int button_y = kHeight - 16 - 10 - 17;
  Screen screen = x.screenshot();
  int button_x = -1;
  for (int wx = kWidth - 16 - 14 - 1; wx > 200 && button_x < 0; --wx) {
    if (shown.pixel(screen, wx, button_y).r > 0x80) button_x = wx - 10;  // inside the "Reopen" text
  }
  ASSERT_GT(button_x, 0);
  ASSERT_EQ(desktop.state("started"), "0");
  shown.click(button_x, button_y);
  EXPECT_TRUE(eventually([&] { return desktop.state("started") == "1"; })) << "the tunnel starts again";
  // Its notice went with the click (without a server the new start may add an error notice).
  EXPECT_EQ(desktop.state("reopens"), "0");
}

TEST(DesktopWindow, HideButton) {
  struct Case {
    const char* why;
    bool tray;
  } cases[] = {{"with a tray icon the window disappears", true}, {"without one it is minimised", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XServer x;
    if (c.tray) { ASSERT_TRUE(x.start_tray()); }
    Desktop desktop(x);
    Shown shown{x, desktop};
    ASSERT_TRUE(shown.wait());
    ASSERT_EQ(desktop.state("tray"), c.tray ? "1" : "0");
    IconifyWatch iconify(x);
    shown.click(kWidth - 16 - 15, 26);
    if (c.tray) {
      EXPECT_TRUE(eventually([&] { return !x.viewable(shown.window); }));
      EXPECT_EQ(desktop.state("visible"), "0");
    } else {
      EXPECT_TRUE(iconify.seen(shown.window));
      EXPECT_TRUE(x.viewable(shown.window)) << "without a window manager nothing else happens";
    }
    EXPECT_TRUE(desktop.process().running());
  }
}

// A click of `button` ("1" left, "3" right) on the middle of the tray icon, the pointer moved there
// first, as a hand does, once the icon holds still: the notification area lays a newly docked
// icon out after taking it in, and resizes and moves itself for it, so on a busy machine a click
// aimed at where the icon first showed landed beside it.
void click_icon(XServer& x, Window icon, const char* button) {
  XServer::Geometry g = x.geometry(icon);
  (void)eventually([&] {
    std::this_thread::sleep_for(200ms);
    const XServer::Geometry now = x.geometry(icon);
    const bool still = now.x == g.x && now.y == g.y && now.width == g.width && now.height == g.height;
    g = now;
    return still;
  });
  x.xdotool({"mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2), "click", button});
}

// The tray menu while it is open.
std::optional<Window> open_tray_menu(XServer& x) {
  std::optional<Window> menu = x.find_window("vardune-tray-menu", "dev.vardune.cli");
  if (menu && x.viewable(*menu)) return menu;
  return std::nullopt;
}

// Whether the notification area holds `icon`, rather than the root window.
bool embedded(XServer& x, Window icon) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.display(), icon, &root, &parent, &children, &count)) return false;
  if (children) XFree(children);
  return parent != root;
}

// Whether `upper` is stacked over `lower`, both children of the root window.
bool stacked_over(XServer& x, Window upper, Window lower) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.display(), DefaultRootWindow(x.display()), &root, &parent, &children, &count)) return false;
  int upper_at = -1, lower_at = -1;  // bottom to top
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == upper) upper_at = static_cast<int>(i);
    if (children[i] == lower) lower_at = static_cast<int>(i);
  }
  if (children) XFree(children);
  return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
}

// The menu's first entry, "Open vardune", as the screen shows it: the menu's top border along its
// width and the entry's text in its row (the window below has neither there).
bool first_menu_entry_seen(const Screen& screen, const XServer::Geometry& menu) {
  constexpr Screen::Pixel kBorder{0x3A, 0x38, 0x35};
  for (int dx = 2; dx < menu.width - 2; dx += 7) {
    if (!near(screen.at(menu.x + dx, menu.y), kBorder)) return false;
  }
  int ink = 0;
  for (int y = menu.y + 4; y < menu.y + 4 + 28; ++y) {
    for (int x = menu.x + 16; x < menu.x + menu.width - 16; ++x) ink += screen.at(x, y).r > 0xB0;
  }
  return ink > 40;
}

// A left click on the icon shows or hides the window and does nothing else; the right button
// opens the menu and leaves the window as it is.
TEST(DesktopWindow, TrayIconsLeftClickTogglesAndOnlyTheRightOpensTheMenu) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x, {"--hidden"});
  ASSERT_EQ(desktop.state("tray"), "1");
  const std::optional<Window> icon = shown_tray_icon(x);
  ASSERT_TRUE(icon);
  EXPECT_TRUE(embedded(x, *icon)) << "the notification area took the icon in";
  const Window window = desktop.window();
  ASSERT_TRUE(window);
  ASSERT_FALSE(x.viewable(window));

  struct Step {
    const char* why;
    const char* button;
    bool shown;
    bool menu;
  } steps[] = {
      {"a left click shows the hidden window", "1", true, false},
      {"a left click hides the shown, focused window", "1", false, false},
      {"a left click shows it again", "1", true, false},
      {"a right click opens the menu and leaves the window shown", "3", true, true},
  };
  int left_click_menus = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    click_icon(x, *icon, step.button);
    const std::string visible = step.shown ? "1" : "0";
    EXPECT_TRUE(eventually([&] { return x.viewable(window) == step.shown && desktop.state("visible") == visible; }));
    if (step.menu) {
      EXPECT_TRUE(eventually([&] { return open_tray_menu(x).has_value(); }));
      desktop.sync();
      EXPECT_EQ(desktop.state("visible"), visible);
      continue;
    }
    // The tray opens its menu, if at all, on the same release that sent the toggle just seen.
    desktop.sync();
    if (open_tray_menu(x)) {
      ++left_click_menus;
      x.xdotool({"key", "Escape"});
      ASSERT_TRUE(eventually([&] { return !open_tray_menu(x); }));
    }
  }
  EXPECT_EQ(left_click_menus, 0) << "left clicks that opened the menu";
  x.xdotool({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return !open_tray_menu(x); })) << "Escape closes the menu";
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  keep(x.screenshot(), "window-and-tray.png",
       XServer::Geometry{shown.at.x - 24, shown.at.y - 24, 1280 - shown.at.x + 24, 800 - shown.at.y + 24});
}

// Whatever shows the window while the tray menu is open (here a later start of the program),
// the menu stays above it, its first entry "Open vardune" in sight.
TEST(DesktopWindow, TrayMenuStaysAboveTheWindow) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x, {"--hidden"});
  const std::optional<Window> icon = shown_tray_icon(x);
  ASSERT_TRUE(icon);
  const Window window = desktop.window();
  ASSERT_TRUE(window);
  click_icon(x, *icon, "3");
  std::optional<Window> menu;
  ASSERT_TRUE(eventually([&] { return (menu = open_tray_menu(x)).has_value(); }));

  EXPECT_EQ(desktop.run_again({}), 0);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  ASSERT_TRUE(open_tray_menu(x)) << "the menu is still open";
  const XServer::Geometry m = x.geometry(*menu);
  EXPECT_TRUE(m.x < shown.at.x + kWidth && m.y < shown.at.y + kHeight) << "the two overlap: the case that matters";
  EXPECT_TRUE(eventually([&] { return stacked_over(x, *menu, window); })) << "the window covers the menu";
  Screen screen = x.screenshot();
  EXPECT_TRUE(eventually([&] { return first_menu_entry_seen(screen = x.screenshot(), m); }))
      << "\"Open vardune\" is hidden";
  keep(screen, "tray-menu-over-window.png",
       XServer::Geometry{shown.at.x - 24, shown.at.y - 24, 1280 - shown.at.x + 24, 800 - shown.at.y + 24});
}

// The notification area goes away and a new one starts (a panel restarted, a crash): the icon
// docks into the new one and a click on it works as before.
TEST(DesktopWindow, TrayIconComesBackWhenTheTrayRestarts) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  ASSERT_TRUE(shown_tray_icon(x));
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_TRUE(x.stop_tray());
    EXPECT_TRUE(eventually([&] {
      std::optional<Window> icon = x.find_window("vardune-tray", "dev.vardune.cli");
      return !icon || !x.viewable(*icon);
    })) << "no icon lingers on the desktop without a tray";
    ASSERT_TRUE(x.start_tray());
    std::optional<Window> icon;
    EXPECT_TRUE(eventually([&] {
      icon = x.find_window("vardune-tray", "dev.vardune.cli");
      return icon && x.viewable(*icon) && embedded(x, *icon);
    })) << "the icon did not come back";
    if (!icon || !x.viewable(*icon)) continue;
    const bool was_shown = x.viewable(shown.window);
    click_icon(x, *icon, "1");
    EXPECT_TRUE(eventually([&] { return x.viewable(shown.window) != was_shown; })) << "a click on it toggles";
  }
}

// A desktop started before any notification area (at login, with the panel coming up a moment
// later) shows its window meanwhile, and its icon docks into the first notification area that
// appears and works there. The icon was dropped at start when nobody owned the tray selection,
// so nothing heard the notification area announce itself: no icon, however long it ran.
TEST(DesktopWindow, TrayIconDocksIntoANotificationAreaThatStartsLater) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    const char* screenshot;
  } cases[] = {
      {"started from a menu", {}, "late-tray.png"},
      {"started at login, hidden: shown anyway while there is no tray", {"--hidden"}, "late-tray-hidden.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XServer x;
    Desktop desktop(x, c.args);
    Shown shown{x, desktop};
    ASSERT_TRUE(shown.wait());
    EXPECT_EQ(desktop.state("tray"), "0");
    ASSERT_TRUE(x.start_tray());
    std::optional<Window> icon;
    ASSERT_TRUE(eventually([&] {
      icon = x.find_window("vardune-tray", "dev.vardune.cli");
      return icon && x.viewable(*icon) && embedded(x, *icon);
    })) << "the icon never docked";
    EXPECT_TRUE(x.viewable(shown.window)) << "the window stays as it was";
    keep(x.screenshot(), c.screenshot);
    // The docked icon is the program's: its menu's "Quit" (the last 28 px row, above the 4 px
    // padding) ends the program.
    click_icon(x, *icon, "3");
    std::optional<Window> menu;
    ASSERT_TRUE(eventually([&] { return (menu = open_tray_menu(x)).has_value(); })) << "no menu on a right click";
    const XServer::Geometry m = x.geometry(*menu);
    x.xdotool({"mousemove", std::to_string(m.x + m.width / 2), std::to_string(m.y + m.height - 4 - 14), "click", "1"});
    EXPECT_EQ(desktop.process().wait(), 0);
  }
}

// The tray icon's tooltip comes beside a pointer resting on the icon and stays while it rests.
// Placed under the pointer, it took the pointer off the icon and went, to come back half a second
// later, again and again.
TEST(DesktopWindow, TrayTooltipStaysBesideARestingPointer) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  const std::optional<Window> icon = shown_tray_icon(x);
  ASSERT_TRUE(icon);
  const XServer::Geometry g = x.geometry(*icon);
  const int px = g.x + g.width / 2, py = g.y + g.height / 2;
  x.xdotool({"mousemove", std::to_string(px), std::to_string(py)});
  auto tooltip = [&] { return x.find_window("vardune-tray-tooltip", "dev.vardune.cli"); };
  std::optional<Window> tip;
  ASSERT_TRUE(eventually([&] { return (tip = tooltip()).has_value() && x.viewable(*tip); }));
  const XServer::Geometry t = x.geometry(*tip);
  EXPECT_FALSE(px >= t.x && px < t.x + t.width && py >= t.y && py < t.y + t.height)
      << "under the pointer: " << t.x << "," << t.y << " " << t.width << "x" << t.height;
  EXPECT_TRUE(t.x >= 0 && t.y >= 0 && t.x + t.width <= 1280 && t.y + t.height <= 800) << "off the screen";
  for (int rest = 0; rest < 30; ++rest) {
    std::this_thread::sleep_for(50ms);
    const std::optional<Window> now = tooltip();
    ASSERT_TRUE(now == tip && x.viewable(*tip)) << "gone or replaced after " << rest * 50 << " ms of rest";
  }
  keep(x.screenshot(), "tray-tooltip.png", XServer::Geometry{1280 - 240, 800 - 120, 240, 120});
  x.xdotool({"mousemove", "100", "100"});
  EXPECT_TRUE(eventually([&] { return !tooltip().has_value(); })) << "leaving the icon takes it away";
}

TEST(DesktopWindow, QuitInTheTrayMenuEndsTheProgram) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  std::filesystem::path instance = desktop.home() / "config" / "vardune" / "gui.instance";
  ASSERT_TRUE(std::filesystem::exists(instance));
  const std::optional<Window> icon = shown_tray_icon(x);
  ASSERT_TRUE(icon);
  XServer::Geometry g = x.geometry(*icon);
  int px = g.x + g.width / 2, py = g.y + g.height / 2;
  x.xdotool({"mousemove", std::to_string(px), std::to_string(py), "click", "3"});
  std::optional<Window> menu;
  ASSERT_TRUE(eventually([&] {
    return (menu = x.find_window("vardune-tray-menu", "dev.vardune.cli")) && x.viewable(*menu);
  }));
  keep(x.screenshot(), "tray-menu.png");
  // The menu opens upwards from the pointer: "Open vardune", a separator, "Quit" (the last 28 px
  // row above the 4 px padding).
  x.xdotool({"mousemove", std::to_string(px - 20), std::to_string(py - 4 - 14), "click", "1"});
  EXPECT_EQ(desktop.process().wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(instance));
}

TEST(DesktopWindow, HotKeyToggles) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  ASSERT_EQ(desktop.state("hotkey"), "1");
  x.xdotool({"key", "super+shift+t"});
  EXPECT_TRUE(eventually([&] { return !x.viewable(shown.window); }));
  x.xdotool({"key", "super+shift+t"});
  EXPECT_TRUE(eventually([&] { return x.viewable(shown.window); }));
}

TEST(DesktopWindow, FlyoutHidesOnFocusLossAndEscapeOnlyWithATray) {
  struct Case {
    const char* why;
    bool tray;
    const char* escape_delay;  // the ms between Escape's press and release; none: the focus moves
    bool hides;
  } cases[] = {
      {"Escape with a tray icon", true, "12", true},
      // Both halves of the key then reach the window between two of its frames (as on a busy
      // machine), where the toolkit would see no key at all.
      {"a quick Escape with a tray icon", true, "0", true},
      {"focus lost with a tray icon", true, nullptr, true},
      {"Escape without one", false, "12", false},
      {"a quick Escape without one", false, "0", false},
      {"focus lost without one", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XServer x;
    if (c.tray) { ASSERT_TRUE(x.start_tray()); }
    Desktop desktop(x);
    Shown shown{x, desktop};
    ASSERT_TRUE(shown.wait());
    if (c.escape_delay) {
      x.xdotool({"key", "--delay", c.escape_delay, "Escape"});
    } else {
      Window other = XCreateSimpleWindow(x.display(), DefaultRootWindow(x.display()), 0, 0, 50, 50, 0, 0, 0);
      XMapWindow(x.display(), other);
      XSync(x.display(), False);
      ASSERT_TRUE(eventually([&] { return x.viewable(other); }));
      XSetInputFocus(x.display(), other, RevertToParent, CurrentTime);
      XSync(x.display(), False);
    }
    if (c.hides) {
      EXPECT_TRUE(eventually([&] { return !x.viewable(shown.window); }));
    } else {
      desktop.sync();
      desktop.sync();
      EXPECT_TRUE(x.viewable(shown.window));
      EXPECT_EQ(desktop.state("visible"), "1");
    }
  }
}

TEST(DesktopWindow, HiddenStartWaitsForTheTray) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x, {"--hidden"});
  ASSERT_EQ(desktop.state("tray"), "1");
  desktop.sync();
  desktop.sync();
  Window window = desktop.window();
  ASSERT_TRUE(window);
  EXPECT_FALSE(x.viewable(window));
  x.xdotool({"key", "super+shift+t"});
  EXPECT_TRUE(eventually([&] { return x.viewable(window); }));
}

TEST(DesktopWindow, HiddenWithoutTrayShowsAnyway) {
  XServer x;
  Desktop desktop(x, {"--hidden"});
  Shown shown{x, desktop};
  EXPECT_TRUE(shown.wait());
}

TEST(DesktopWindow, SecondStartHandsItsLinkOver) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  x.xdotool({"key", "super+shift+t"});
  ASSERT_TRUE(eventually([&] { return !x.viewable(shown.window); }));

  // A share on a loopback port where nothing listens: joining it reaches no network.
  const std::string link = "http://127.0.0.1:9/@vardune/connect/k3x9p2q7w8e4r5t6y1u2i3o4p5a6s7d8";
  EXPECT_EQ(desktop.run_again({link}), 0);
  EXPECT_TRUE(eventually([&] { return x.viewable(shown.window); })) << "the first window shows itself";
  // The link was opened as a share: the connect page shows its card, and nothing is joined
  // before the user says so.
  EXPECT_EQ(desktop.state("page"), "connect");
  EXPECT_NE(desktop.ask("page-state").find(" share-card=1"), std::string::npos);
  EXPECT_EQ(desktop.state("shares"), "0");
  EXPECT_TRUE(desktop.process().running());
}

// The running desktop reads at most 8 KiB of a request: a longer link is refused, and the later
// start says so instead of opening a second desktop over the first one's instance file.
TEST(DesktopWindow, ALinkTheRunningDesktopRefusesStartsNoSecondOne) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  const std::filesystem::path instance = desktop.home() / "config" / "vardune" / "gui.instance";
  std::ifstream before_file(instance);
  const std::string before((std::istreambuf_iterator<char>(before_file)), {});
  ASSERT_FALSE(before.empty());

  const std::string link = "http://127.0.0.1:9/@vardune/connect/" + std::string(9000, 'k');
  // Without a terminal, as a clicked link starts it, it says so in a window of its own.
  Child later = desktop.start_again({link}, desktop.home() / "later.err");
  EXPECT_TRUE(close_message_window(x, "refused.png")) << "no window said why";
  EXPECT_EQ(later.wait(), 1) << "-2: it became a second desktop and stayed";
  std::ifstream after_file(instance);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_file)), {}), before) << "the instance file is the first's";
  EXPECT_EQ(desktop.state("shares"), "0");
  EXPECT_EQ(desktop.run_again({}), 0) << "the first desktop still takes a later start";
}

TEST(DesktopWindow, CloseRequestHidesWithATrayAndEndsTheWindowWithout) {
  struct Case {
    const char* why;
    bool tray;
  } cases[] = {{"with a tray icon closing hides", true}, {"without one the window goes, the program waits", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XServer x;
    if (c.tray) { ASSERT_TRUE(x.start_tray()); }
    Desktop desktop(x);
    Shown shown{x, desktop};
    ASSERT_TRUE(shown.wait());
    // What a window manager sends for Alt+F4.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = shown.window;
    close.xclient.message_type = XInternAtom(x.display(), "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display(), "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.display(), shown.window, False, NoEventMask, &close);
    XFlush(x.display());
    if (c.tray) {
      EXPECT_TRUE(eventually([&] { return !x.viewable(shown.window); }));
      EXPECT_TRUE(x.find_window("vardune", "dev.vardune.cli").has_value());
    } else {
      EXPECT_TRUE(eventually([&] { return !x.find_window("vardune", "dev.vardune.cli").has_value(); }));
    }
    EXPECT_TRUE(desktop.process().running());
    // The hot key brings it back either way.
    x.xdotool({"key", "super+shift+t"});
    Shown again{x, desktop};
    EXPECT_TRUE(again.wait());
  }
}

// Without a tray icon the window can be closed while the program runs on: nobody sees the list
// of listening ports then, so it is not scanned, until the window is back.
TEST(DesktopWindow, ClosedWindowStopsThePortScanUntilItIsBack) {
  XServer x;
  Desktop desktop(x, {}, linked_config("http://127.0.0.1:9"));
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  ASSERT_EQ(desktop.state("tray"), "0");
  auto scans = [&] { return port_scans(desktop); };
  ASSERT_TRUE(eventually([&] { return scans() >= 2; })) << "a linked device's tunnel list scans";

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = shown.window;
  close.xclient.message_type = XInternAtom(x.display(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display(), "WM_DELETE_WINDOW", False));
  XSendEvent(x.display(), shown.window, False, NoEventMask, &close);
  XFlush(x.display());
  ASSERT_TRUE(eventually([&] { return !x.find_window("vardune", "dev.vardune.cli").has_value(); }));
  // A scan already under way may still finish; after that, two scan intervals (4 s) pass quietly.
  std::this_thread::sleep_for(1s);
  const auto closed = scans();
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(scans(), closed) << "the scan went on without a window";
  EXPECT_TRUE(desktop.process().running());

  x.xdotool({"key", "super+shift+t"});
  Shown again{x, desktop};
  ASSERT_TRUE(again.wait());
  EXPECT_TRUE(eventually([&] { return scans() > closed; })) << "and it scans again once shown";
}

// The ports the window offers right now, as its own scan selects them.
std::vector<ListeningPort> offered_ports(Desktop& desktop) {
  return select_listening_ports(system_listening_ports(), static_cast<std::uint32_t>(desktop.process().pid()));
}

// Nothing on screen changes, so nothing is drawn: not for an unlinked window, and not for a
// linked one whose port scan keeps finding the same ports (every 4 s, so over three scans here).
TEST(DesktopWindow, IdleWindowDrawsNothing) {
  struct Case {
    const char* why;
    std::string config;
    std::chrono::seconds quiet;
  } cases[] = {
      {"unlinked", "", 2s},
      {"linked, on the tunnel list", linked_config("http://127.0.0.1:9"), 14s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XServer x;
    Desktop desktop(x, {}, c.config);
    Shown shown{x, desktop};
    ASSERT_TRUE(shown.wait());
    if (!c.config.empty()) {
      // Past the start-up's own work: the server check fails and the first scans report.
      ASSERT_TRUE(eventually([&] { return port_scans(desktop) >= 2; }));
    }
    // The tunnel list shows the machine's listening services, and other tests open and close
    // theirs meanwhile: a redraw for a changed list is right. A frame counts against the window
    // only when the offered ports it would show have held still since before its last scan; on
    // the tunnel list a change just before the start may still be on its way for one scan.
    constexpr auto kScanAndReport = 4000ms + 1500ms;
    std::uint64_t before = settled_frames(desktop);
    ASSERT_NE(before, 0u) << "the window never stopped drawing";
    auto ports = offered_ports(desktop);
    const double used = desktop.process().cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto changed_at = c.config.empty() ? start - kScanAndReport : start;
    std::uint64_t seen = before;
    int unexplained = 0;
    while (std::chrono::steady_clock::now() - start < c.quiet) {
      std::this_thread::sleep_for(100ms);
      const auto now = std::chrono::steady_clock::now();
      if (auto current = offered_ports(desktop); current != ports) {
        ports = std::move(current);
        changed_at = now;
      }
      const std::uint64_t frames = desktop.frames();
      if (frames != seen && now - changed_at > kScanAndReport) unexplained += static_cast<int>(frames - seen);
      seen = frames;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double percent = 100.0 * (desktop.process().cpu_seconds() - used) / seconds;
    EXPECT_EQ(unexplained, 0) << "an idle window draws no frames (" << seen - before << " in all)";
    ::testing::Test::RecordProperty(std::string("idle_cpu_percent_") + (c.config.empty() ? "unlinked" : "linked"),
                                    std::to_string(percent));
    std::printf("idle window (%s): %.2f %% of a core over %.1f s, %d frames\n", c.why, percent, seconds,
                static_cast<int>(seen - before));
  }
}

}  // namespace
}  // namespace vardune::gui::testing
