/*
 * Runs a window and its message loop on a thread of its own. start stores the procedure and
 * teardown, starts the thread and blocks on an event until run has created the window and run
 * setup. window_procedure finds the MessageThread through the window's user data, set from the
 * creation parameter at WM_NCCREATE. The destructor posts kStop, which runs teardown and destroys
 * the window on that thread; WM_DESTROY then posts the quit message that ends the loop.
 */
#include "platform/message_thread_windows.h"

#include "platform/wide_windows.h"

namespace vardune::platform {
namespace {

constexpr wchar_t kClassName[] = L"vardune.message";
// Posted by the destructor: the window's thread ends the services and itself.
constexpr UINT kStop = WM_APP + 0x3F0;

ATOM window_class(WNDPROC procedure) {
  // The class is registered once per process, at the first call; every later call returns the kept
  // atom.
  static const ATOM atom = [procedure] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return ::RegisterClassExW(&wc);
  }();
  return atom;
}

}  // namespace

LRESULT CALLBACK MessageThread::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE arrives before CreateWindowExW returns, with lpCreateParams holding the `this`
  // passed to it; messages before it find no pointer and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<MessageThread*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self) {
    if (message == kStop) {
      if (self->teardown_) self->teardown_(window);
      ::DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) {
      ::PostQuitMessage(0);
      return 0;
    }
    LRESULT result = 0;
    // A procedure that returns false leaves the message to DefWindowProcW.
    if (self->procedure_ && self->procedure_(window, message, wparam, lparam, result)) return result;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void MessageThread::run(bool message_only, const std::function<Status(HWND)>& setup, Status& started, HANDLE ready) {
  HWND window = nullptr;
  if (!window_class(window_procedure)) {
    started = Error("Could not register the window class", win32_error(::GetLastError()));
  } else {
    window = ::CreateWindowExW(0, kClassName, L"vardune", WS_OVERLAPPED, 0, 0, 0, 0,
                               message_only ? HWND_MESSAGE : nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (!window) started = Error("Could not create a window", win32_error(::GetLastError()));
  }
  if (window) {
    started = setup(window);
    if (!started) {
      // Not torn down: the set-up undid what it had begun.
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      ::DestroyWindow(window);
      window = nullptr;
    }
  }
  // window_ is written before the event is set, so start reads it only after the wait.
  window_ = window;
  ::SetEvent(ready);
  if (!window) return;
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; either ends the loop and the thread.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

Status MessageThread::start(bool message_only, std::function<Status(HWND)> setup, Procedure procedure,
                            std::function<void(HWND)> teardown) {
  procedure_ = std::move(procedure);
  teardown_ = std::move(teardown);
  Handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ready) return win32_error(::GetLastError());
  Status started;
  // The lambda refers to start's locals; run uses setup and started only before it sets the event,
  // and start does not return before that.
  thread_ = std::thread([&, ready = ready.get()] { run(message_only, setup, started, ready); });
  ::WaitForSingleObject(ready.get(), INFINITE);
  if (!window_) thread_.join();
  return started;
}

MessageThread::~MessageThread() {
  // Posted, not sent, so that teardown runs on the window's own thread.
  if (window_) ::PostMessageW(window_, kStop, 0, 0);
  if (thread_.joinable()) thread_.join();
}

}  // namespace vardune::platform
