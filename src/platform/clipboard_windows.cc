/*
 * Copies text to the clipboard as UTF-16 (CF_UNICODETEXT), retrying the open briefly, and frees
 * the memory unless the clipboard took it.
 */
#include <cstring>

#include "platform/clipboard.h"
#include "platform/wide_windows.h"

namespace vardune::platform {

Status set_clipboard(std::string_view text) {
  const std::wstring wide = widen(text);
  auto fail = [](DWORD code) { return win32_error(code).context("Could not copy to the clipboard"); };
  // Another program may hold the clipboard for a moment.
  bool open = false;
  // Up to ten tries, 20 ms apart: about 200 ms before giving up with the last error.
  for (int attempt = 0; attempt < 10 && !(open = ::OpenClipboard(nullptr)); ++attempt) ::Sleep(20);
  if (!open) return fail(::GetLastError());
  Status status;
  // The terminating NUL is copied too: "hi" takes three wchar_t, 6 bytes.
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory || !::EmptyClipboard()) {
    status = fail(::GetLastError());
  } else {
    std::memcpy(::GlobalLock(memory), wide.c_str(), bytes);
    ::GlobalUnlock(memory);
    if (::SetClipboardData(CF_UNICODETEXT, memory)) {
      memory = nullptr;  // the clipboard owns it now
    } else {
      status = fail(::GetLastError());
    }
  }
  if (memory) ::GlobalFree(memory);
  ::CloseClipboard();
  return status;
}

}  // namespace vardune::platform
