#include "platform/paths.h"
#include "platform/wide_windows.h"

#include <shlobj.h>

namespace vardune::platform {
namespace {

std::wstring env_w(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

}  // namespace

Result<std::filesystem::path> settings_dir() {
  // %APPDATA% names the roaming folder for this process; it is how a user (or a test) points the
  // program at another profile. Without it, the shell's own record of the folder.
  if (auto appdata = env_w(L"APPDATA"); !appdata.empty()) return std::filesystem::path(appdata) / "vardune";
  PWSTR folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr) || !folder) {
    ::CoTaskMemFree(folder);
    return Error("No config directory");
  }
  std::filesystem::path path(folder);
  ::CoTaskMemFree(folder);
  return path / "vardune";
}

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win32_error(::GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // Truncated: the path is longer than the buffer.
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  if (!ec) return path;
  std::wstring windows(MAX_PATH, L'\0');
  const UINT n = ::GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  windows.resize(n);
  return std::filesystem::path(windows) / "Temp";
}

}  // namespace vardune::platform
