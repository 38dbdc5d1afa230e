/*
 * Registers Super+Shift+T with Windows on the window of a MessageThread. start hands that thread
 * three steps: a setup step that calls RegisterHotKey, a handler that turns each WM_HOTKEY
 * carrying kId into a press for handler_, and a teardown step that unregisters it. A failed
 * registration comes back from start, and register_super_shift_t then drops the object.
 */
#include "platform/hotkey.h"
#include "platform/message_thread_windows.h"
#include "platform/wide_windows.h"

namespace vardune::platform {
namespace {

constexpr int kId = 1;

class WindowsHotKey final : public HotKey {
 public:
  explicit WindowsHotKey(std::function<void(HotKeyEvent)> handler) : handler_(std::move(handler)) {}

  Status start() {
    return thread_.start(
        true,
        [](HWND window) -> Status {
          // MOD_NOREPEAT: a held combination is one press. Windows reports no release.
          if (!::RegisterHotKey(window, kId, MOD_WIN | MOD_SHIFT | MOD_NOREPEAT, 'T')) {
            return Error("Another program holds Super+Shift+T", win32_error(::GetLastError()));
          }
          return {};
        },
        [this](HWND, UINT message, WPARAM wparam, LPARAM, LRESULT& result) {
          if (message != WM_HOTKEY || wparam != kId) return false;
          // Only presses are reported, so pressed is always true in the events sent from here.
          handler_({kId, true});
          result = 0;
          return true;
        },
        [](HWND window) { ::UnregisterHotKey(window, kId); });
  }

 private:
  std::function<void(HotKeyEvent)> handler_;
  // Last: its thread ends before the handler goes.
  MessageThread thread_;
};

}  // namespace

Result<std::unique_ptr<HotKey>> register_super_shift_t(std::function<void(HotKeyEvent)> handler) {
  auto hotkey = std::make_unique<WindowsHotKey>(std::move(handler));
  if (Status started = hotkey->start(); !started) return std::move(started).error();
  return std::unique_ptr<HotKey>(std::move(hotkey));
}

}  // namespace vardune::platform
