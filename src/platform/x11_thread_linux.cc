/*
 * Owns a second Xlib connection and a self-pipe, and runs a poll loop on its own thread. The loop
 * dispatches the connection's events and fires a caller-scheduled timeout until join writes to the
 * pipe.
 */
#include "platform/x11_thread.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace vardune::platform {

X11Thread::X11Thread() {
  display_ = XOpenDisplay(nullptr);
  // Without the pipe the thread could never be woken to stop, so the connection is dropped and
  // display() reports that there is no server.
  if (display_ && pipe(wake_) != 0) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
}

X11Thread::~X11Thread() {
  join();
  if (display_) XCloseDisplay(display_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void X11Thread::start(std::function<void(XEvent&)> on_event,
                      std::function<std::optional<std::chrono::steady_clock::time_point>()> next_timeout,
                      std::function<void()> on_timeout) {
  on_event_ = std::move(on_event);
  next_timeout_ = std::move(next_timeout);
  on_timeout_ = std::move(on_timeout);
  thread_ = std::thread([this] { loop(); });
}

void X11Thread::join() {
  if (!thread_.joinable()) return;
  char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  thread_.join();
}

void X11Thread::loop() {
  using Clock = std::chrono::steady_clock;
  while (true) {
    // Events that Xlib has already buffered never show up on the socket, so they are drained
    // before polling.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      on_event_(event);
    }
    int timeout_ms = -1;
    if (auto at = next_timeout_()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
      // A time already past polls without waiting, and the one-minute cap keeps the count within
      // int.
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(fds, 2, timeout_ms);
    if (ready > 0 && (fds[1].revents & POLLIN)) return;
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP))) return;
    if (auto at = next_timeout_(); at && Clock::now() >= *at) on_timeout_();
  }
}

namespace {
std::mutex error_mu;
bool error_seen = false;
int record_error(Display*, XErrorEvent*) {
  error_seen = true;
  return 0;
}
}  // namespace

bool without_x_errors(Display* display, const std::function<void()>& request) {
  // The error handler is process-wide: one caller at a time, and the previous one comes back.
  std::lock_guard lock(error_mu);
  // The first sync flushes errors from earlier requests so they are not charged to this call; the
  // second waits until the server has answered every request that `request` made.
  XSync(display, False);
  error_seen = false;
  auto previous = XSetErrorHandler(record_error);
  request();
  XSync(display, False);
  XSetErrorHandler(previous);
  return !error_seen;
}

}  // namespace vardune::platform
