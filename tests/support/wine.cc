#include "support/wine.h"

#include <atomic>
#include <fstream>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/command_line.h"

namespace vardune::testing {

bool under_wine() {
#ifdef _WIN32
  // Only wine's ntdll has it.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
#else
  return false;
#endif
}

std::string linux_path(const std::filesystem::path& path) {
#ifdef _WIN32
  if (!under_wine()) return {};
  using ToUnix = char* (*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  char* unix = to_unix(path.wstring().c_str());
  if (!unix) return {};
  std::string out(unix);
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
#else
  (void)path;
  return {};
#endif
}

bool start_linux_shell(const std::string& script, const std::vector<std::string>& arguments) {
#ifdef _WIN32
  if (!under_wine()) return false;
  // The script goes in a file of its own (which it removes), so that only plain words go
  // through the command line that wine splits for a Linux program.
  static std::atomic<unsigned> count{0};
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("vardune-linux-shell-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                      std::to_string(count++) + ".sh");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "trap 'rm -f \"$0\"' EXIT\n" << script;
    if (!out) return false;
  }
  const std::string unix_file = linux_path(file);
  if (unix_file.empty()) return false;
  std::vector<std::string> words{unix_file};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::wstring command = std::filesystem::path(windows_command_line("Z:\\bin\\sh", words)).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  if (process.hThread) ::CloseHandle(process.hThread);
  if (process.hProcess) ::CloseHandle(process.hProcess);
  return true;
#else
  (void)script;
  (void)arguments;
  return false;
#endif
}

bool skipped_under_wine(std::string_view reason) {
  if (!under_wine()) return false;
  std::cout << "[   NOTE   ] skipped under wine: " << reason << std::endl;
  return true;
}

}  // namespace vardune::testing
