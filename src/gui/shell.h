// What the desktop's shell passes around outside the window: the commands that reach it from the
// tray, the hot key and later starts of the program, and the handle through which any thread asks
// the window for a frame. Neither knows the window toolkit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/tray.h"

namespace vardune::gui {

/// A message on the shell channel (an unbounded channel; a failed send is ignored by every sender).
struct ShellCommand {
  /// Show the window when hidden, hide it when shown: a left click on the tray icon, the hot key.
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  /// "Open vardune" in the tray menu.
  struct Show {
    bool operator==(const Show&) const = default;
  };
  /// A later start of the program handed over; `link` is what it was started with, if anything.
  struct Activate {
    std::optional<std::string> link;
    bool operator==(const Activate&) const = default;
  };
  /// "Quit" in the tray menu.
  struct Quit {
    bool operator==(const Quit&) const = default;
  };

  std::variant<Toggle, Show, Activate, Quit> value;
  bool operator==(const ShellCommand&) const = default;
};

/// What a click on the tray icon asks of the shell: a released left click toggles the window;
/// presses, the other buttons and everything else ask nothing.
std::optional<ShellCommand> tray_click_command(const platform::TrayClick& click);

/// What the chosen tray menu entry `id` asks: Show for the entry `open_id` ("Open vardune"), Quit
/// for `quit_id` ("Quit"), nothing for any other (nor for empty ids: the menu is not there).
std::optional<ShellCommand> tray_menu_command(std::string_view id, std::string_view open_id, std::string_view quit_id);

/// Shared by the window and everything that reports to it; copies share one state. Holds the open
/// window's wake-up while a window exists and nothing otherwise.
class RepaintHandle {
 public:
  RepaintHandle() : state_(std::make_shared<State>()) {}

  /// Stores the wake-up of a newly opened window, replacing any earlier one. `wake` must be safe to
  /// call from any thread and must not take locks that are held around notify_repaint().
  void set(std::function<void()> wake) const;
  /// Forgets the wake-up once the window has closed.
  void clear() const;

 private:
  friend void notify_repaint(const RepaintHandle& handle);
  struct State {
    std::mutex mu;
    std::function<void()> wake;
  };
  std::shared_ptr<State> state_;
};

/// Asks the window to run a frame as soon as possible, so that it drains its channels even while
/// hidden. Does nothing while no window exists. Any thread; every sender of a shell command or a
/// job result calls it right after the send.
void notify_repaint(const RepaintHandle& handle);

}  // namespace vardune::gui
