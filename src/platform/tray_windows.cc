#include "platform/tray.h"

#include <shellapi.h>

#include <atomic>

#include "platform/message_thread_windows.h"
#include "platform/notification_icon.h"
#include "platform/wide_windows.h"

namespace vardune::platform {
namespace {

constexpr UINT kIconId = 1;
constexpr UINT kCallback = WM_APP + 1;
// Menu entries are numbered from here in the order given; 0 is "nothing chosen".
constexpr UINT kFirstCommand = 1;

// An icon from straight (not premultiplied) RGBA pixels: a 32-bit colour bitmap with its alpha,
// and the mask that icons still need beside it.
HICON make_icon(const std::vector<std::uint8_t>& rgba, int size) {
  if (size <= 0 || rgba.size() < static_cast<std::size_t>(size) * size * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(size) * size; ++i) {
    out[i * 4 + 0] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4 + 0];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  HBITMAP mask = ::CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(colour);
  if (mask) ::DeleteObject(mask);
  return icon;
}

class WindowsTray final : public Tray {
 public:
  explicit WindowsTray(TrayOptions options) : options_(std::move(options)) {
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      ids_.push_back(options_.menu[i].separator ? std::string() : std::to_string(kFirstCommand + i));
    }
  }

  const std::vector<std::string>& item_ids() const override { return ids_; }
  bool docked() const override { return docked_.load(); }

  Status start() {
    return thread_.start(
        false, [this](HWND window) { return set_up(window); },
        [this](HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
          return on_message(window, message, wparam, lparam, result);
        },
        [this](HWND window) { tear_down(window); });
  }

 private:
  Status set_up(HWND window) {
    // Explorer broadcasts this when its taskbar comes up: after a crash or a restart of it, when
    // the icons it showed are gone and each program adds its own anew, and at logon, when a
    // program started before it found no notification area to add its icon to.
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    menu_ = ::CreatePopupMenu();
    if (!menu_) return Error("Could not create the tray menu", win32_error(::GetLastError()));
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      const TrayMenuItem& item = options_.menu[i];
      const BOOL added = item.separator
                             ? ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr)
                             : ::AppendMenuW(menu_, MF_STRING, kFirstCommand + i, widen(item.text).c_str());
      if (!added) return fail("Could not create the tray menu");
    }
    icon_ = make_icon(options_.icon_rgba, options_.icon_size);
    if (!icon_) return fail("Could not create the tray icon");
    docked_ = add_icon(window);
    return {};
  }

  Status fail(const char* what) {
    Error error(what, win32_error(::GetLastError()));
    release();
    return error;
  }

  void release() {
    if (menu_) ::DestroyMenu(menu_);
    if (icon_) ::DestroyIcon(icon_);
    menu_ = nullptr;
    icon_ = nullptr;
  }

  NOTIFYICONDATAW icon_data(HWND window) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    return data;
  }

  bool add_icon(HWND window) {
    NOTIFYICONDATAW data = icon_data(window);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kCallback;
    data.hIcon = icon_;
    const std::wstring tip = widen(options_.tooltip).substr(0, std::size(data.szTip) - 1);
    std::copy(tip.begin(), tip.end(), data.szTip);
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return false;
    // Version 4: the event in the low word of lParam, the icon's anchor in wParam.
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
  }

  void tear_down(HWND window) {
    NOTIFYICONDATAW data = icon_data(window);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    release();
  }

  bool on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      docked_ = add_icon(window);
      result = 0;
      return true;
    }
    if (message != kCallback) return false;
    const IconAction action =
        icon_action(LOWORD(lparam), options_.menu_on_left_click, options_.menu_on_right_click);
    if (action.click && options_.on_click) options_.on_click(*action.click);
    if (action.open_menu) {
      POINT at{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
      if (at.x == 0 && at.y == 0) ::GetCursorPos(&at);
      open_menu(window, at);
    }
    result = 0;
    return true;
  }

  void open_menu(HWND window, POINT at) {
    // The menu closes when the user clicks elsewhere only if its window is in the foreground.
    ::SetForegroundWindow(window);
    const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(
        menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x, at.y, window,
        nullptr));
    ::PostMessageW(window, WM_NULL, 0, 0);
    if (chosen < kFirstCommand) return;
    const std::size_t index = chosen - kFirstCommand;
    if (index < ids_.size() && !ids_[index].empty() && options_.on_menu) options_.on_menu(ids_[index]);
  }

  TrayOptions options_;
  std::vector<std::string> ids_;
  UINT taskbar_created_ = 0;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  std::atomic<bool> docked_{false};
  // Last: its thread ends before the rest goes.
  MessageThread thread_;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) {
  auto tray = std::make_unique<WindowsTray>(std::move(options));
  if (Status started = tray->start(); !started) return std::move(started).error();
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace vardune::platform
