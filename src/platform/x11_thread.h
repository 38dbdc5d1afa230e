// A private connection to the X server with a thread that waits on it, for the desktop services
// that live outside the toolkit's window (tray icon, hot key). Linux only.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace vardune::platform {

class X11Thread {
 public:
  /// nullptr display when no X server can be reached.
  X11Thread();
  ~X11Thread();
  X11Thread(const X11Thread&) = delete;
  X11Thread& operator=(const X11Thread&) = delete;

  Display* display() const { return display_; }

  /// Starts the thread: `on_event` for every event, `on_timeout` whenever `next_timeout()` passes.
  void start(std::function<void(XEvent&)> on_event, std::function<std::optional<std::chrono::steady_clock::time_point>()> next_timeout,
             std::function<void()> on_timeout);

  /// Ends the thread; nothing runs on it after this returns and the connection is the caller's
  /// again (it closes with this object).
  void join();

 private:
  void loop();

  Display* display_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::function<void(XEvent&)> on_event_;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> next_timeout_;
  std::function<void()> on_timeout_;
};

/// Runs `request` with X errors caught; true when the server reported none for it.
bool without_x_errors(Display* display, const std::function<void()>& request);

}  // namespace vardune::platform
