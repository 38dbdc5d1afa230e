// A thread of its own with a hidden window and a message loop, for the desktop's system
// services that Windows reports through window messages (the notification-area icon, the hot
// key). Included only by the Windows sources of this folder.
#pragma once

#include <windows.h>

#include <functional>
#include <thread>

#include "base/result.h"

namespace vardune::platform {

class MessageThread {
 public:
  /// Handles one message; returns true when it did, with the result in `result`.
  using Procedure = std::function<bool(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result)>;

  MessageThread() = default;
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;
  /// Runs `teardown` on the thread, destroys the window and ends the thread.
  ~MessageThread();

  /// Starts the thread, creates its window (a message-only one when `message_only`; a hidden
  /// top-level one otherwise, which broadcasts reach) and runs `setup` there; waits for it. On
  /// failure the thread has ended again. `procedure` and `teardown` run on the thread.
  Status start(bool message_only, std::function<Status(HWND)> setup, Procedure procedure,
               std::function<void(HWND)> teardown);

  HWND window() const { return window_; }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run(bool message_only, const std::function<Status(HWND)>& setup, Status& started, HANDLE ready);

  std::thread thread_;
  HWND window_ = nullptr;
  Procedure procedure_;
  std::function<void(HWND)> teardown_;
};

}  // namespace vardune::platform
