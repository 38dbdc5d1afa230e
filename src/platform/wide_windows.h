// Text at the boundary with the Windows API: the program speaks UTF-8, the wide API UTF-16.
// Included only by the Windows sources of this folder.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.h"

namespace vardune::platform {

/// UTF-16 for the wide API; invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
/// UTF-8 from the wide API; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

/// A path from UTF-8 text, independent of the ANSI code page.
std::filesystem::path utf8_path(std::string_view text);

/// The system error `code` (GetLastError()) as an error value. The common file errors map to
/// their portable codes, so callers can test for a missing file the same way everywhere.
std::error_code win32_code(DWORD code);
Error win32_error(DWORD code);

/// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  /// Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vardune::platform
