/*
 * Converts between the program's UTF-8 text and the UTF-16 of the wide Windows API, builds paths
 * from UTF-8, and folds system error numbers into portable error codes so that callers can test
 * for a missing or locked file the same way on every platform.
 */
#include "platform/wide_windows.h"

namespace vardune::platform {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // The first call passes no output buffer and only measures the UTF-16 units needed; that count
  // sizes the string, and the second call fills it.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(widen(text)); }

std::error_code win32_code(DWORD code) {
  // Only the listed codes become a generic errc; any other code keeps its raw value in the system
  // category.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

Error win32_error(DWORD code) { return Error::from_code(win32_code(code)); }

}  // namespace vardune::platform
