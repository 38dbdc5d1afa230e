// The real program under a private X server, driven as a person would: the fixture starts Xvfb
// on a free display (and a notification area when asked), runs `vardune gui` with its test
// command hook, clicks and types with xdotool, and reads the screen back for pixel probes.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#undef Status

namespace vardune::gui::testing {

using namespace std::chrono_literals;

/// How long the helpers wait by default for what a test needs: the program, the X server and the
/// tools they run take seconds on a loaded machine (10 s was too short for a window to show up
/// there), so the limit is far above that, and only a fault waits it out.
inline constexpr std::chrono::milliseconds kPatience = 60s;

/// Waits for `condition` up to `limit`, checking every 20 ms; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

/// A config.json of a device linked to `server` with `token`, whose release check is due.
std::string linked_config(const std::string& server, const std::string& token = "t");

/// A child process with optional pipes to its standard input and output.
class Child {
 public:
  Child() = default;
  /// Standard error goes to the file `err` when one is named, else where the test's goes.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes,
        const std::filesystem::path& err = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  /// Takes over a process started elsewhere.
  static Child adopt(int pid);

  int pid() const { return pid_; }
  /// Writes one line to its standard input.
  void send(const std::string& line);
  /// The next line of its standard output, or nothing after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kPatience);
  /// Its exit status once it has ended within `limit` (-1 for a signal), else nothing.
  std::optional<int> wait(std::chrono::milliseconds limit = kPatience);
  bool running();
  void kill_now();
  /// The processor time (user and system) it has used so far, in seconds.
  double cpu_seconds() const;

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

/// A screenshot of the whole screen.
struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
  struct Pixel {
    int r, g, b;
  };
  Pixel at(int x, int y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  bool write_png(const std::filesystem::path& path) const;
};

class XServer {
 public:
  XServer();
  ~XServer();
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }
  Screen screenshot() const;
  /// Sets or removes the desktop's work area, as a desktop environment would publish it.
  void set_work_area(std::optional<std::vector<long>> area);
  /// Starts a notification area at the bottom right; true once it owns the tray selection.
  bool start_tray();
  /// Ends the notification area; true once nothing owns the tray selection any more.
  bool stop_tray();
  /// Runs xdotool with `args` on this display; true when it exited with status 0.
  bool xdotool(const std::vector<std::string>& args, std::string* out = nullptr);
  /// The first top-level or nested window whose WM_CLASS class and instance match.
  std::optional<Window> find_window(const std::string& instance, const std::string& klass) const;
  bool viewable(Window window) const;
  /// Position of `window` on the screen and its size.
  struct Geometry {
    int x, y, width, height;
  };
  Geometry geometry(Window window) const;

 private:
  Child xvfb_;
  Child tray_;
  std::string name_;
  Display* display_ = nullptr;
};

/// `vardune gui` on an XServer, with a private settings folder.
class Desktop {
 public:
  Desktop(XServer& x, std::vector<std::string> args = {});
  /// With `config_json` as its config.json from the start (a linked device, say), and `env`'s
  /// "NAME=value" entries over the inherited environment (a PATH of its own, say).
  Desktop(XServer& x, std::vector<std::string> args, const std::string& config_json,
          std::vector<std::string> env = {});
  ~Desktop();

  /// Sends a hook command and returns its answer line.
  std::string ask(const std::string& command);
  /// The value of `key` in the answer to "state".
  std::string state(const std::string& key);
  /// Frames drawn so far.
  std::uint64_t frames();
  /// Waits until the window has drawn a frame after everything asked so far.
  void sync();
  Window window();
  Child& process() { return child_; }
  const std::filesystem::path& home() const { return home_; }
  /// A further `vardune gui` with `args` on the same display and settings, run to its end: its
  /// exit status, or -2 when it is still running after kPatience.
  int run_again(const std::vector<std::string>& args);
  /// Starts a further `vardune gui` with `args` as run_again() does, its standard error in the
  /// file `err` (so it has no terminal), and leaves it running.
  Child start_again(const std::vector<std::string>& args, const std::filesystem::path& err);

  std::vector<std::string> environment() const;

 private:
  XServer& x_;
  std::filesystem::path home_;
  std::vector<std::string> env_;
  Child child_;
};

}  // namespace vardune::gui::testing
