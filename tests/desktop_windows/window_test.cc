// The desktop window of the Windows build, run as a user runs it: `vardune.exe gui` in a private
// %APPDATA%, looked at through the system's own window functions, its pictures taken through
// the test hook (VARDUNE_GUI_TEST_HOOK), and clicked with the system's mouse input.
#include <windows.h>

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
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
  HANDLE handle() const { return process_; }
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

// The X server that wine draws on, seen from the Linux side, where a person's clicks and keys
// come from: xdotool presses there, xwininfo reads the window tree. Only under wine.
class XSide {
 public:
  explicit XSide(fs::path dir) : dir_(std::move(dir)) {}
  ~XSide() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  XSide(const XSide&) = delete;
  XSide& operator=(const XSide&) = delete;

  /// Runs `script` in the Linux shell, with `arguments` as $1, $2, ..., and gives what it printed;
  /// nothing when it could not start or did not end within `limit`.
  std::optional<std::string> run(const std::string& script, const std::vector<std::string>& arguments = {},
                                 std::chrono::milliseconds limit = 30s) {
    fs::create_directories(dir_);
    const fs::path out = dir_ / ("x-side-" + std::to_string(count_++) + ".out");
    const std::string unix_out = testing::linux_path(out);
    if (unix_out.empty()) return std::nullopt;
    std::vector<std::string> words{unix_out};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The output takes its name only once the script has ended, so it is never read half written.
    const std::string wrapped =
        "out=$1; shift\n{\n" + script + "\n} >\"$out.part\" 2>&1 </dev/null\nmv \"$out.part\" \"$out\"\n";
    if (!testing::start_linux_shell(wrapped, words)) return std::nullopt;
    if (!eventually([&] { return fs::exists(out); }, limit)) return std::nullopt;
    return read_all(out);
  }

  /// The pointer moved to (x, y), then a click of `button` ("1" left, "3" right) there.
  bool click(int x, int y, const char* button) {
    return run("xdotool mousemove \"$1\" \"$2\" click \"$3\" && echo done", {std::to_string(x), std::to_string(y), button}) ==
           "done\n";
  }

  /// The pointer moved to (x, y), then `keys` ("super+shift+t") pressed and released.
  bool press(int x, int y, const char* keys) {
    return run("xdotool mousemove \"$1\" \"$2\" key \"$3\" && echo done", {std::to_string(x), std::to_string(y), keys}) ==
           "done\n";
  }

  /// Starts a notification area (trayer) at the bottom right unless one runs; true once it shows.
  bool start_tray() {
    if (tray_panel()) return true;
    std::optional<std::string> pid = run(
        "trayer --edge bottom --align right --widthtype request --height 32 --SetDockType false "
        "--SetPartialStrut false >/dev/null 2>&1 </dev/null &\necho $!");
    if (!pid || pid->empty()) return false;
    tray_pid_ = pid->substr(0, pid->find('\n'));
    return eventually([&] { return tray_panel(); }, 10s);
  }

  /// Ends the notification area that start_tray() started, if it did.
  void stop_tray() {
    if (!tray_pid_.empty()) run("kill \"$1\"", {tray_pid_});
    tray_pid_.clear();
  }

  /// Where wine docked a tray icon into the notification area (the newest, when there are
  /// several), in screen pixels.
  std::optional<RECT> docked_icon() {
    const std::optional<std::string> tree = run("xwininfo -root -tree");
    if (!tree) return std::nullopt;
    std::istringstream lines(*tree);
    std::string line;
    std::size_t panel_indent = std::string::npos;
    std::optional<RECT> icon;
    // "WxH+x+y  +X+Y": size, place in the parent, place on the screen.
    const std::regex geometry(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    while (std::getline(lines, line)) {
      const std::size_t indent = line.find_first_not_of(' ');
      if (panel_indent == std::string::npos) {
        if (line.find(R"(("panel" "trayer"))") != std::string::npos) panel_indent = indent;
        continue;
      }
      if (indent <= panel_indent) break;  // past the panel's windows
      std::smatch m;
      if (line.find(R"("explorer.exe")") == std::string::npos || !std::regex_search(line, m, geometry)) continue;
      const int x = std::stoi(m[3]), y = std::stoi(m[4]);
      icon = RECT{x, y, x + std::stoi(m[1]), y + std::stoi(m[2])};
    }
    return icon;
  }

 private:
  bool tray_panel() {
    const std::optional<std::string> tree = run("xwininfo -root -tree");
    return tree && tree->find(R"(("panel" "trayer"))") != std::string::npos;
  }

  fs::path dir_;
  unsigned count_ = 0;
  std::string tray_pid_;
};

POINT centre(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

std::string describe(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " to " + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// The screen's part `area` as a person sees it, kept in VARDUNE_SCREENSHOT_DIR when that is set.
void keep_screen(const char* name, const RECT& area) {
  const char* dir = std::getenv("VARDUNE_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  const int w = area.right - area.left, h = area.bottom - area.top;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, w, h, screen, area.left, area.top, SRCCOPY);
    ::SelectObject(memory, old);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    const auto* bgra = static_cast<const unsigned char*>(bits);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
      rgb[i * 3] = bgra[i * 4 + 2];
      rgb[i * 3 + 1] = bgra[i * 4 + 1];
      rgb[i * 3 + 2] = bgra[i * 4];
    }
    stbi_write_png((fs::path(dir) / name).string().c_str(), w, h, 3, rgb.data(), w * 3);
  }
  if (bitmap) ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  // The icon docks into an X notification area when there is one as the program starts.
  static void SetUpTestSuite() {
    if (!testing::under_wine() || !has_display()) return;
    x_side_ = new XSide(fs::temp_directory_path() / ("vardune-x-side-" + std::to_string(::GetCurrentProcessId())));
    x_tray_ = x_side_->start_tray();
  }
  static void TearDownTestSuite() {
    if (x_side_) x_side_->stop_tray();
    delete x_side_;
    x_side_ = nullptr;
  }
  static bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
  }

  void SetUp() override {
    // Wine draws windows on an X server: scripts/windows.sh --test starts one (Xvfb).
    if (testing::under_wine() && !has_display()) {
      GTEST_SKIP() << "skipped under wine: no X display for the window (scripts/windows.sh --test starts Xvfb)";
    }
    fs::create_directories(appdata_);
  }

  // The X side with its notification area, for the tests that act there.
  XSide& x_side() { return *x_side_; }
  bool x_tray() const { return x_tray_; }

  // Started and shown: the window was placed and drew its first frames.
  bool shown(DesktopRun& run) {
    if (!run.started()) return false;
    return eventually([&] { return run.state("visible") == "1" && run.state("placed") == "1" && run.window(); }, 60s);
  }

  fs::path instance_file() const { return appdata_ / "vardune" / "gui.instance"; }

  testing::TempDir dir_{"desktop"};
  fs::path appdata_ = dir_.path() / "appdata";
  static inline XSide* x_side_ = nullptr;
  static inline bool x_tray_ = false;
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
  // A work area that is the whole screen (wine on an X server without a desktop that publishes
  // one) keeps the notification area nowhere clear: the window leaves a taskbar's 48 free there.
  const RECT area = work_area();
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
  const LONG bottom = ::EqualRect(&area, &monitor.rcMonitor) ? monitor.rcMonitor.bottom - 48 : area.bottom;
  EXPECT_EQ(outer.right, area.right - kEdgeGap);
  EXPECT_EQ(outer.bottom, bottom - kEdgeGap);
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

// The popup menu that process `pid` shows, if one is open.
HWND open_menu(DWORD pid) {
  return find_window(pid, [](HWND w) { return class_name(w) == L"#32768" && ::IsWindowVisible(w); });
}

// The notification-area icon as a person uses it under wine: docked in the X server's tray and
// clicked there. The window leaves the icon clear; a left click hides the shown window (although
// the click first takes the focus from it) and shows it again, and opens no menu; the right
// button opens the menu, which the window does not cover, and whose "Quit" ends the program.
TEST_F(DesktopWindowTest, TrayIconClickedOnTheXSide) {
  if (!testing::under_wine()) GTEST_SKIP() << "clicks on the X server's notification area need wine";
  ASSERT_TRUE(x_tray()) << "no X notification area (trayer) could be started";
  DesktopRun run(appdata_);
  ASSERT_TRUE(shown(run)) << run.output();
  ASSERT_EQ(run.state("tray"), "1");
  std::optional<RECT> icon;
  ASSERT_TRUE(eventually([&] { return (icon = x_side().docked_icon()).has_value(); })) << "the icon never docked";
  RECT window{}, overlap{};
  ASSERT_TRUE(::GetWindowRect(run.window(), &window));
  EXPECT_FALSE(::IntersectRect(&overlap, &window, &*icon))
      << "the window (" << describe(window) << ") covers the icon (" << describe(*icon) << ")";
  const POINT at = centre(*icon);

  struct Step {
    const char* why;
    const char* visible;
  } steps[] = {
      {"a left click hides the shown window", "0"},
      {"a left click shows it again", "1"},
      {"and hides it", "0"},
  };
  int hidden = 0, menus = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    ASSERT_TRUE(x_side().click(at.x, at.y, "1"));
    const bool reached = eventually([&] { return run.state("visible") == step.visible; }, 10s);
    EXPECT_TRUE(reached) << run.output();
    if (reached && std::string(step.visible) == "0") ++hidden;
    if (reached && std::string(step.visible) == "1") {
      keep_screen("wine-window-and-tray.png", RECT{window.left - 24, window.top - 24, icon->right, icon->bottom});
    }
    // The left button has no menu; one would be open by the time the click's toggle is seen.
    if (open_menu(run.pid())) {
      ++menus;
      ASSERT_TRUE(x_side().click(300, 300, "1")) << "a click elsewhere closes it";
      ASSERT_TRUE(eventually([&] { return !open_menu(run.pid()); }, 10s));
    }
  }
  EXPECT_EQ(hidden, 2) << "left clicks that hid the shown window";
  EXPECT_EQ(menus, 0) << "left clicks that opened the menu";

  ASSERT_TRUE(x_side().click(at.x, at.y, "3"));
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] { return (menu = open_menu(run.pid())) != nullptr; }, 10s)) << "the right button's menu";
  RECT box{};
  ASSERT_TRUE(::GetWindowRect(menu, &box));
  // The window shown meanwhile (by a later start) leaves the menu on top: its first entry, "Open
  // vardune", is still what the screen shows there.
  DesktopRun later(appdata_, {}, "later");
  ASSERT_EQ(later.wait(60s), 0) << later.output();
  ASSERT_TRUE(eventually([&] { return run.state("visible") == "1"; }, 10s)) << run.output();
  ASSERT_EQ(open_menu(run.pid()), menu) << "the menu stays open";
  EXPECT_EQ(::WindowFromPoint(POINT{(box.left + box.right) / 2, box.top + 8}), menu) << "the window covers the menu";
  keep_screen("wine-tray-menu.png", RECT{window.left - 24, window.top - 24, icon->right, icon->bottom});
  // "Open vardune", a separator, "Quit": the last entry's row ends a few pixels above the
  // menu's bottom edge.
  ASSERT_TRUE(x_side().click((box.left + box.right) / 2, box.bottom - 10, "1"));
  EXPECT_EQ(run.wait(60s), 0) << run.output();
  EXPECT_FALSE(fs::exists(instance_file()));
}

// Windows+Shift+T pressed on the X server. Wine receives a key only through one of its own
// windows (it grabs no key on X for a hot key, and this server has no window manager to give
// the window the focus, so X hands a key to the window under the pointer): the presses come
// where a person's pointer is, on the window while it is used, on the icon after a click on it.
TEST_F(DesktopWindowTest, HotKeyPressedOnTheXSide) {
  if (!testing::under_wine()) GTEST_SKIP() << "keys pressed on the X server need wine";
  ASSERT_TRUE(x_tray()) << "no X notification area (trayer) could be started";
  DesktopRun run(appdata_);
  ASSERT_TRUE(shown(run)) << run.output();
  if (run.state("hotkey") != "1") GTEST_SKIP() << "another program holds Windows+Shift+T here";
  std::optional<RECT> icon;
  ASSERT_TRUE(eventually([&] { return (icon = x_side().docked_icon()).has_value(); })) << "the icon never docked";
  RECT window{};
  ASSERT_TRUE(::GetWindowRect(run.window(), &window));
  struct Step {
    const char* why;
    POINT pointer;
    const char* visible;
  } steps[] = {
      {"pressed over the shown window: it hides", centre(window), "0"},
      {"pressed with the pointer on the icon: it shows", centre(*icon), "1"},
      {"and hides again", centre(*icon), "0"},
  };
  int toggled = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    ASSERT_TRUE(x_side().press(step.pointer.x, step.pointer.y, "super+shift+t"));
    if (eventually([&] { return run.state("visible") == step.visible; }, 10s)) ++toggled;
  }
  EXPECT_EQ(toggled, 3) << "X-side presses that toggled the window\n" << run.output();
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

// Starts that race each other, as a double-clicked link or the logon entry racing a click does:
// one becomes the desktop, every other one hands over to it. The same lock as on Linux, in the
// Windows build: a locked range of the lock file.
TEST_F(DesktopWindowTest, StartsAtTheSameMomentLeaveOneDesktop) {
  for (const int starts : {2, 5}) {
    SCOPED_TRACE(std::to_string(starts) + " starts at once");
    const fs::path appdata = dir_.path() / ("appdata-" + std::to_string(starts));
    fs::create_directories(appdata);
    std::vector<std::unique_ptr<DesktopRun>> runs;
    for (int i = 0; i < starts; ++i) {
      runs.push_back(std::make_unique<DesktopRun>(appdata, std::vector<std::string>{},
                                                  std::to_string(starts) + "-start-" + std::to_string(i)));
    }
    auto running = [&] {
      int n = 0;
      for (auto& run : runs) n += run->wait(0ms) == -1;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return running() <= 1; }, 60s)) << running() << " desktops still run";
    ASSERT_EQ(running(), 1) << "no desktop stayed";
    for (auto& run : runs) {
      if (run->wait(0ms) == -1) {
        EXPECT_TRUE(shown(*run)) << run->output();
        continue;
      }
      // Handed over; under a load that keeps the desktop from answering within the later
      // start's limit, it says so, which also leaves one desktop.
      const int status = run->wait(0ms);
      EXPECT_TRUE(status == 0 || (status == 1 && run->output().find("is running but does not answer") != std::string::npos))
          << status << "\n" << run->output();
      EXPECT_FALSE(run->window()) << "a start that ended left a window";
    }
  }
}

// A desktop that does not answer (its threads suspended here) gets no second one beside it: the
// later start, without a console as a clicked link starts it, says why in a small window, ends
// with status 1 and leaves the instance file as it was; the desktop, resumed, leaves the link of
// the start that gave up.
TEST_F(DesktopWindowTest, AStoppedDesktopGetsNoSecondOneAndLeavesTheLinkWhenItResumes) {
  using Suspend = LONG(NTAPI*)(HANDLE);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Through void*: GetProcAddress's type is a function of no arguments.
  const auto suspend = reinterpret_cast<Suspend>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSuspendProcess")));
  const auto resume = reinterpret_cast<Suspend>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtResumeProcess")));
  if (!suspend || !resume) GTEST_SKIP() << "this system cannot suspend a process";
  DesktopRun first(appdata_);
  ASSERT_TRUE(shown(first)) << first.output();
  const std::string before = read_all(instance_file());
  ASSERT_FALSE(before.empty());

  ASSERT_EQ(suspend(first.handle()), 0);
  const std::string link = "http://127.0.0.1:9/@vardune/connect/k3x9p2q7w8e4r5t6y1u2i3o4p5a6s7d8";
  DesktopRun later(appdata_, {link}, "later");
  HWND message = nullptr;
  const bool shown_message = eventually([&] {
    message = find_window(later.pid(), [](HWND w) {
      wchar_t title[64] = {};
      ::GetWindowTextW(w, title, 64);
      return ::IsWindowVisible(w) && std::wstring(title) == L"vardune message";
    });
    return message != nullptr;
  }, 60s);
  if (message) ::PostMessageW(message, WM_CLOSE, 0, 0);
  const int status = later.wait(60s);
  resume(first.handle());
  EXPECT_TRUE(shown_message) << "no window said why\n" << later.output();
  EXPECT_EQ(status, 1) << later.output();
  EXPECT_NE(later.output().find("A vardune desktop (process " + std::to_string(first.pid()) +
                                ") is running but does not answer"),
            std::string::npos)
      << later.output();
  EXPECT_NE(later.output().find("`taskkill /F /PID " + std::to_string(first.pid()) + "`"), std::string::npos);
  EXPECT_EQ(read_all(instance_file()), before) << "the instance file was taken over";

  // Resumed, the desktop takes the next start; the link given up stays unopened.
  DesktopRun next(appdata_, {}, "next");
  EXPECT_EQ(next.wait(60s), 0) << next.output();
  EXPECT_EQ(first.state("page"), "tunnels");
  EXPECT_EQ(first.ask("page-state").value_or("").find(" share-card=1"), std::string::npos);
}

// The system lets go of the lock of a desktop that was ended without a word (as a crash ends
// it): the next start becomes the desktop over the instance file left behind.
TEST_F(DesktopWindowTest, AnEndedDesktopBlocksNoStart) {
  DesktopRun first(appdata_);
  ASSERT_TRUE(shown(first)) << first.output();
  const std::string left = read_all(instance_file());
  ASSERT_TRUE(::TerminateProcess(first.handle(), 9));
  ASSERT_EQ(first.wait(60s), 9);
  DesktopRun next(appdata_, {}, "next");
  EXPECT_TRUE(shown(next)) << next.output();
  EXPECT_NE(read_all(instance_file()), left) << "the new desktop wrote no instance file of its own";
}

}  // namespace
}  // namespace vardune
