// The desktop window of the Windows build, run as a user runs it: `vardune.exe gui` in a private
// %APPDATA%, looked at through the system's own window functions, its pictures taken through
// the test hook (VARDUNE_GUI_TEST_HOOK), and clicked with the system's mouse input.
#include <windows.h>

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn_windows.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 396;
constexpr int kHeight = 704;
constexpr int kEdgeGap = 12;

// Checks `done` until it holds or `limit` has passed; a bound for a failure, not a measurement.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The first top-level window of process `pid` that `wanted` accepts.
HWND find_window(DWORD pid, const std::function<bool(HWND)>& wanted) {
  struct Search {
    DWORD pid;
    const std::function<bool(HWND)>* wanted;
    HWND found;
  } search{pid, &wanted, nullptr};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner != s->pid || !(*s->wanted)(w)) return TRUE;
        s->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring class_name(HWND window) {
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return name;
}

// One `vardune.exe gui` with its own settings folder and the test hook on.
class DesktopRun {
 public:
  explicit DesktopRun(const fs::path& appdata, std::vector<std::string> args = {}, std::string name = "first")
      : out_(appdata.parent_path() / (name + ".out")), err_(appdata.parent_path() / (name + ".err")) {
    args.insert(args.begin(), "gui");
    void* input = nullptr;
    process_ = testing::start_windows_process(VARDUNE_BINARY, args, {"VARDUNE_SERVER", "VARDUNE_TOKEN"},
                                              {"APPDATA=" + appdata.string(), "VARDUNE_GUI_TEST_HOOK=1", "NO_COLOR=1"},
                                              out_, err_, &input);
    input_ = input;
  }
  ~DesktopRun() {
    if (input_) ::CloseHandle(input_);
    testing::close_windows_process(process_);
  }
  DesktopRun(const DesktopRun&) = delete;
  DesktopRun& operator=(const DesktopRun&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return process_ ? ::GetProcessId(process_) : 0; }
  int wait(std::chrono::milliseconds limit) {
    return testing::wait_windows_process(process_, static_cast<unsigned>(limit.count()));
  }
  std::string output() const { return "standard output:\n" + read_all(out_) + "\nstandard error:\n" + read_all(err_); }

  /// Sends one hook command and gives its answer: the next line that begins with the verb (or
  /// "unknown"); nothing when none came in time or the program ended.
  std::optional<std::string> ask(const std::string& command) {
    const std::string line = command + "\n";
    DWORD written = 0;
    if (!::WriteFile(input_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return std::nullopt;
    const std::string verb = command.substr(0, command.find(' '));
    std::optional<std::string> answer;
    eventually([&] {
      const std::string text = read_all(out_);
      std::istringstream lines(text.substr(std::min(consumed_, text.size())));
      std::string l;
      std::size_t used = consumed_;
      while (std::getline(lines, l)) {
        if (lines.eof()) break;  // not complete yet
        used += l.size() + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind(verb, 0) == 0 || l.rfind("unknown", 0) == 0) {
          consumed_ = used;
          answer = l;
          return true;
        }
      }
      return wait(0ms) >= 0;
    });
    return answer;
  }

  /// One value of the hook's "state" answer ("visible", "page", ...); empty when missing.
  std::string state(const std::string& key) {
    const std::optional<std::string> answer = ask("state");
    if (!answer) return {};
    std::istringstream words(*answer);
    std::string word;
    while (words >> word) {
      if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    }
    return {};
  }

  /// The process's visible top-level window, if it has one.
  HWND window() const { return find_window(pid(), [](HWND w) { return ::IsWindowVisible(w) != FALSE; }); }

 private:
  fs::path out_, err_;
  void* process_ = nullptr;
  HANDLE input_ = nullptr;
  std::size_t consumed_ = 0;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::size_t colours() const {
    std::set<unsigned> seen;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) seen.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    return seen.size();
  }
};

std::optional<Picture> load_png(const fs::path& path) {
  Picture p;
  int channels = 0;
  unsigned char* data = stbi_load(path.string().c_str(), &p.width, &p.height, &channels, 3);
  if (!data) return std::nullopt;
  p.rgb.assign(data, data + static_cast<std::size_t>(p.width) * p.height * 3);
  stbi_image_free(data);
  return p;
}

// The window of the hook's picture of the next frame.
std::optional<Picture> capture(DesktopRun& run, const fs::path& path) {
  const std::optional<std::string> answer = run.ask("capture " + path.string());
  if (!answer || answer->rfind("capture failed", 0) == 0) return std::nullopt;
  return load_png(path);
}

RECT work_area() {
  RECT area{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return area;
}

// A left click at a point of the screen, with the pointer moved there first, as a hand does.
void click_at(int x, int y) {
  ::SetCursorPos(x, y);
  std::this_thread::sleep_for(100ms);
  INPUT inputs[2] = {};
  inputs[0].type = inputs[1].type = INPUT_MOUSE;
  inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  ::SendInput(1, &inputs[0], sizeof(INPUT));
  std::this_thread::sleep_for(100ms);
  ::SendInput(1, &inputs[1], sizeof(INPUT));
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine draws windows on an X server: scripts/windows.sh --test starts one (Xvfb).
    const char* display = std::getenv("DISPLAY");
    if (testing::under_wine() && (!display || !*display)) {
      GTEST_SKIP() << "skipped under wine: no X display for the window (scripts/windows.sh --test starts Xvfb)";
    }
    fs::create_directories(appdata_);
  }

  // Started and shown: the window was placed and drew its first frames.
  bool shown(DesktopRun& run) {
    if (!run.started()) return false;
    return eventually([&] { return run.state("visible") == "1" && run.state("placed") == "1" && run.window(); }, 60s);
  }

  fs::path instance_file() const { return appdata_ / "vardune" / "gui.instance"; }

  testing::TempDir dir_{"desktop"};
  fs::path appdata_ = dir_.path() / "appdata";
};

TEST_F(DesktopWindowTest, OpensFramelessWithoutATaskbarButtonAtTheWorkAreasBottomRight) {
  DesktopRun run(appdata_);
  ASSERT_TRUE(shown(run)) << run.output();
  HWND window = run.window();
  RECT outer{}, inner{};
  ASSERT_TRUE(::GetWindowRect(window, &outer));
  ASSERT_TRUE(::GetClientRect(window, &inner));
  EXPECT_EQ(outer.right - outer.left, kWidth);
  EXPECT_EQ(outer.bottom - outer.top, kHeight);
  // No frame: the client area is the whole window.
  EXPECT_EQ(inner.right - inner.left, kWidth);
  EXPECT_EQ(inner.bottom - inner.top, kHeight);
  const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
  const LONG_PTR ex_style = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME), 0) << std::hex << style;
  EXPECT_NE(ex_style & WS_EX_TOOLWINDOW, 0) << "no taskbar button: " << std::hex << ex_style;
  EXPECT_EQ(ex_style & WS_EX_APPWINDOW, 0) << std::hex << ex_style;
  const RECT area = work_area();
  EXPECT_EQ(outer.right, area.right - kEdgeGap);
  EXPECT_EQ(outer.bottom, area.bottom - kEdgeGap);
  EXPECT_EQ(run.state("page"), "tunnels");

  // The tunnel list drew: a picture of the window's size, and more than a blank fill.
  const std::optional<Picture> list = capture(run, dir_.path() / "tunnels.png");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->width, kWidth);
  EXPECT_EQ(list->height, kHeight);
  EXPECT_GT(list->colours(), 16u);
}

TEST_F(DesktopWindowTest, SecondStartHandsItsLinkOverAndEndsWithZero) {
  DesktopRun first(appdata_);
  ASSERT_TRUE(shown(first)) << first.output();
  ASSERT_TRUE(fs::exists(instance_file()));
  const std::optional<Picture> before = capture(first, dir_.path() / "before.png");
  ASSERT_TRUE(before);

  // A share on a loopback port where nothing listens: joining it reaches no network.
  const std::string link = "http://127.0.0.1:9/@vardune/connect/k3x9p2q7w8e4r5t6y1u2i3o4p5a6s7d8";
  DesktopRun second(appdata_, {link}, "second");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(60s), 0) << second.output();
  EXPECT_FALSE(second.window()) << "the second start opened no window of its own";

  ASSERT_TRUE(eventually([&] { return first.state("page") == "connect"; })) << first.output();
  // The link was opened as a share: its card waits on the connect page, and nothing is joined
  // before the user says so.
  EXPECT_NE(first.ask("page-state").value_or("").find(" share-card=1"), std::string::npos);
  EXPECT_EQ(first.state("started"), "0");
  // The connect page drew over the list.
  const std::optional<Picture> after = capture(first, dir_.path() / "connect.png");
  ASSERT_TRUE(after);
  EXPECT_GT(after->colours(), 16u);
  EXPECT_NE(after->rgb, before->rgb);
  EXPECT_EQ(first.wait(0ms), -1) << "the first instance still runs";
}

TEST_F(DesktopWindowTest, QuitEndsWithZeroAndRemovesTheInstanceFile) {
  DesktopRun run(appdata_);
  ASSERT_TRUE(shown(run)) << run.output();
  ASSERT_TRUE(fs::exists(instance_file()));
  if (run.state("tray") != "1") {
    GTEST_SKIP() << "the settings page offers Quit only with a tray icon, and this desktop took none";
  }
  ASSERT_EQ(run.ask("show-page settings"), "show-page ok");
  std::optional<std::string> where;
  ASSERT_TRUE(eventually([&] { return (where = run.ask("where Quit")) && *where != "where none"; })) << run.output();
  std::istringstream numbers(where->substr(6));
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  numbers >> x0 >> y0 >> x1 >> y1;
  RECT outer{};
  ASSERT_TRUE(::GetWindowRect(run.window(), &outer));
  click_at(outer.left + static_cast<int>((x0 + x1) / 2), outer.top + static_cast<int>((y0 + y1) / 2));
  EXPECT_EQ(run.wait(60s), 0) << run.output();
  EXPECT_FALSE(fs::exists(instance_file()));
}

// The notification-area icon's hidden window of process `pid`, found by its class.
HWND tray_window(DWORD pid) {
  return find_window(pid, [](HWND w) { return class_name(w) == L"vardune.message"; });
}

// The popup menu that process `pid` shows, if one is open.
HWND open_menu(DWORD pid) {
  return find_window(pid, [](HWND w) { return class_name(w) == L"#32768" && ::IsWindowVisible(w); });
}

// What the shell sends the icon's window for a click (the icon's messages, version 4).
void click_icon(HWND tray, UINT down, UINT up) {
  constexpr UINT kIconMessage = WM_APP + 1;
  ::PostMessageW(tray, kIconMessage, 0, MAKELPARAM(down, 1));
  ::PostMessageW(tray, kIconMessage, 0, MAKELPARAM(up, 1));
}

void press_key(HWND window, WPARAM key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 1);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

TEST_F(DesktopWindowTest, TrayIconsLeftClickOpensTheMenuWhoseQuitEndsTheProgram) {
  DesktopRun run(appdata_);
  ASSERT_TRUE(shown(run)) << run.output();
  if (run.state("tray") != "1") GTEST_SKIP() << "this desktop took no notification-area icon";
  HWND tray = tray_window(run.pid());
  ASSERT_TRUE(tray);

  // The release of a left click toggles the window and opens the menu. Which way the toggle goes
  // depends on whether the menu took the focus first (the shell reports the click before the
  // menu opens, but the window handles it on its own thread); the command a click sends is
  // checked in tests/gui/shell_test.cc.
  click_icon(tray, WM_LBUTTONDOWN, WM_LBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] { return (menu = open_menu(run.pid())) != nullptr; })) << "the menu opened";
  // "Open vardune", a separator, "Quit": from no selection Up reaches "Quit".
  press_key(menu, VK_UP);
  press_key(menu, VK_RETURN);
  EXPECT_EQ(run.wait(60s), 0) << run.output();
  EXPECT_FALSE(fs::exists(instance_file()));
}

TEST_F(DesktopWindowTest, HotKeyTogglesTheWindow) {
  DesktopRun run(appdata_);
  ASSERT_TRUE(shown(run)) << run.output();
  if (run.state("hotkey") != "1") GTEST_SKIP() << "another program holds Windows+Shift+T here";
  auto press = [] {
    INPUT keys[6] = {};
    const WORD codes[3] = {VK_LWIN, VK_SHIFT, 'T'};
    for (int i = 0; i < 3; ++i) {
      keys[i].type = keys[5 - i].type = INPUT_KEYBOARD;
      keys[i].ki.wVk = keys[5 - i].ki.wVk = codes[i];
      keys[5 - i].ki.dwFlags = KEYEVENTF_KEYUP;
    }
    ::SendInput(6, keys, sizeof(INPUT));
  };
  // Shown and focused: the hot key hides the window; shown without the focus: it brings it to
  // the front. Either way a second press undoes a hide.
  const bool focused = run.state("focused") == "1";
  press();
  if (focused) {
    ASSERT_TRUE(eventually([&] { return run.state("visible") == "0"; })) << run.output();
    press();
    EXPECT_TRUE(eventually([&] { return run.state("visible") == "1"; })) << run.output();
  } else {
    EXPECT_TRUE(eventually([&] { return run.state("focused") == "1"; })) << run.output();
  }
}

}  // namespace
}  // namespace vardune
