// One desktop per user, whatever the starts: `vardune gui` started several times at once, after a
// desktop that stopped answering, or after one that crashed, on one display and one settings
// folder. The real program under a private X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/screen_checks.h"
#include "platform/instance_lock.h"

#undef Status

namespace vardune::gui::testing {
namespace {

namespace fs = std::filesystem;

// A share on a loopback port where nothing listens: joining it reaches no network.
const std::string kShareLink = "http://127.0.0.1:9/@vardune/connect/k3x9p2q7w8e4r5t6y1u2i3o4p5a6s7d8";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path instance_file(Desktop& desktop) { return desktop.home() / "config" / "vardune" / "gui.instance"; }

// Every window of the desktop (its main window) that the X server has, mapped or not.
int desktop_windows(XServer& x) {
  int count = 0;
  std::function<void(Window)> visit = [&](Window window) {
    XClassHint hint{};
    if (XGetClassHint(x.display(), window, &hint)) {
      count += std::string(hint.res_name ? hint.res_name : "") == "vardune" &&
               std::string(hint.res_class ? hint.res_class : "") == "dev.vardune.cli";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x.display(), window, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) visit(children[i]);
    if (children) XFree(children);
  };
  visit(DefaultRootWindow(x.display()));
  return count;
}

// Starts that race each other, as a double-clicked link or the logon entry racing a click does:
// one becomes the desktop, every other one hands over to it. (Two starts at the same moment left
// two desktops 4 times in 5: nothing held a lock between "no desktop found" and "instance file
// written".)
TEST(OneDesktop, StartsAtTheSameMomentLeaveOneDesktop) {
  for (const int starts : {2, 5}) {
    SCOPED_TRACE(std::to_string(starts) + " starts at once");
    XServer x;
    char pattern[] = "/tmp/vardune-one-desktop-XXXXXX";
    const fs::path home = mkdtemp(pattern);
    const std::vector<std::string> env = {"DISPLAY=" + x.name(), "HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          "VARDUNE_RELEASE_URL=http://127.0.0.1:9"};
    std::vector<Child> children;
    for (int i = 0; i < starts; ++i) {
      children.emplace_back(std::vector<std::string>{VARDUNE_BINARY, "gui"}, env, false,
                            home / ("err-" + std::to_string(i)));
    }
    auto running = [&] {
      int n = 0;
      for (Child& c : children) n += c.running();
      return n;
    };
    ASSERT_TRUE(eventually([&] { return running() <= 1; })) << running() << " desktops still run";
    ASSERT_EQ(running(), 1) << "no desktop stayed";
    ASSERT_TRUE(eventually([&] { return desktop_windows(x) > 0; })) << "the desktop opened no window";
    EXPECT_EQ(desktop_windows(x), 1);
    for (int i = 0; i < starts; ++i) {
      if (children[i].running()) {
        EXPECT_EQ(platform::InstanceLock::holder(home / "config" / "vardune" / "gui.lock"),
                  static_cast<std::uint32_t>(children[i].pid()))
            << "the desktop holds the lock";
        continue;
      }
      // Handed over; on a machine too loaded for the desktop to answer within the later start's
      // limit, it says so, which also leaves one desktop.
      const std::string err = read_text(home / ("err-" + std::to_string(i)));
      const int status = children[i].wait().value_or(-2);
      EXPECT_TRUE(status == 0 || (status == 1 && err.find("is running but does not answer") != std::string::npos))
          << "start " << i << " ended with " << status << ": " << err;
    }
    children.clear();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
}

// A desktop that does not answer (stopped here; swapping does the same) gets no second one beside
// it: the later start waits its limit, says which process does not answer and shows the link in
// a small window, since a clicked link gives it no terminal, and ends with status 1. When the
// desktop resumes it finds the request of a start that gave up, and leaves it. (A second desktop
// came after 5.4 s, without a word, and took the instance file over; the first, resumed, opened
// the link too.)
TEST(OneDesktop, AStoppedDesktopGetsNoSecondOneAndLeavesTheLinkWhenItResumes) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  const std::string before = read_text(instance_file(desktop));
  ASSERT_FALSE(before.empty());
  const int pid = desktop.process().pid();

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const fs::path err = desktop.home() / "later.err";
  Child later = desktop.start_again({kShareLink}, err);
  const bool shown_message = close_message_window(x, "not-handed-over.png");
  const std::optional<int> status = later.wait();
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(shown_message) << "no window said why";
  EXPECT_EQ(status, 1);
  const std::string message = read_text(err);
  EXPECT_NE(message.find("A vardune desktop (process " + std::to_string(pid) + ") is running but does not answer\n"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("The link was not handed over: \"" + kShareLink + "\""), std::string::npos) << message;
  EXPECT_EQ(read_text(instance_file(desktop)), before) << "the instance file was taken over";
  EXPECT_EQ(desktop_windows(x), 1);

  // Resumed, the desktop takes the next start's request; the one given up stays unopened.
  EXPECT_EQ(desktop.run_again({}), 0);
  EXPECT_EQ(desktop.ask("page-state").find(" share-card=1"), std::string::npos) << "the given-up link was opened";
  EXPECT_EQ(desktop.state("page"), "tunnels");
  EXPECT_EQ(desktop.state("shares"), "0");
}

// A desktop takes only its own instance file along when it quits. One that names another
// listener (a desktop of a build that took no lock) stays for that desktop's later starts.
// (Quitting the first of two desktops deleted the second's file, and the next start opened a
// third.)
TEST(OneDesktop, AQuittingDesktopLeavesAnotherDesktopsFileAlone) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  const std::string others = "4312\nabcdefghijklmnopqrstuvwxyz012345\n";
  std::ofstream(instance_file(desktop), std::ios::binary | std::ios::trunc) << others;

  std::optional<Window> icon;
  ASSERT_TRUE(eventually([&] { return (icon = x.find_window("vardune-tray", "dev.vardune.cli")) && x.viewable(*icon); }));
  const XServer::Geometry g = x.geometry(*icon);
  const int px = g.x + g.width / 2, py = g.y + g.height / 2;
  x.xdotool({"mousemove", std::to_string(px), std::to_string(py), "click", "3"});
  ASSERT_TRUE(eventually([&] {
    auto menu = x.find_window("vardune-tray-menu", "dev.vardune.cli");
    return menu && x.viewable(*menu);
  }));
  // "Quit": the menu's last row, above its padding.
  x.xdotool({"mousemove", std::to_string(px - 20), std::to_string(py - 4 - 14), "click", "1"});
  ASSERT_EQ(desktop.process().wait(), 0);
  EXPECT_EQ(read_text(instance_file(desktop)), others);
}

// The system lets go of the lock of a desktop that crashed: the next start becomes the desktop,
// over the instance file that the crashed one left.
TEST(OneDesktop, ACrashedDesktopBlocksNoStart) {
  XServer x;
  Desktop desktop(x);
  Shown shown{x, desktop};
  ASSERT_TRUE(shown.wait());
  const std::string left = read_text(instance_file(desktop));
  desktop.process().kill_now();
  ASSERT_TRUE(eventually([&] { return desktop_windows(x) == 0; }));

  Child next = desktop.start_again({}, desktop.home() / "next.err");
  EXPECT_TRUE(eventually([&] { return desktop_windows(x) == 1; })) << read_text(desktop.home() / "next.err");
  EXPECT_TRUE(eventually([&] {
    const std::string now = read_text(instance_file(desktop));
    return !now.empty() && now != left;
  })) << "the new desktop wrote no instance file of its own";
  EXPECT_TRUE(next.running()) << read_text(desktop.home() / "next.err");
  EXPECT_EQ(platform::InstanceLock::holder(desktop.home() / "config" / "vardune" / "gui.lock"),
            static_cast<std::uint32_t>(next.pid()));
}

}  // namespace
}  // namespace vardune::gui::testing
