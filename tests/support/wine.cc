/*
 * Detects wine from inside the Windows build and gives tests a few ways through it: to the Linux
 * path of a file, to the Linux shell, and to the registry list of files to remove at the next
 * start. The wine-only helpers call under_wine first and answer false or empty when it is false.
 * under_wine probes ntdll once and keeps the answer. Outside Windows the Windows code is compiled
 * out, and every helper returns false or empty.
 */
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
  // wine_get_unix_file_name is looked up by name at run time; when kernel32 lacks it, the result
  // is an empty string.
  const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  // The string returned by wine lives on the process heap, so it is copied into out first and then
  // released with HeapFree.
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
  // The process id and a counter make the name unique per call, for example
  // vardune-linux-shell-1234-0.sh and then vardune-linux-shell-1234-1.sh.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("vardune-linux-shell-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                      std::to_string(count++) + ".sh");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The trap line is written ahead of the caller's script, so it is in place before any of that
    // script runs.
    out << "trap 'rm -f \"$0\"' EXIT\n" << script;
    // The stream is checked while it is still open, so a failed write stops the start.
    if (!out) return false;
  }
  const std::string unix_file = linux_path(file);
  if (unix_file.empty()) return false;
  std::vector<std::string> words{unix_file};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The shell is named by its path under wine's drive Z:. The words are the script's Linux path
  // followed by the arguments.
  std::wstring command = std::filesystem::path(windows_command_line("Z:\\bin\\sh", words)).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  // Both handles are closed at once, because nothing here waits on the process.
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

std::vector<std::filesystem::path> listed_for_removal_at_restart(const std::filesystem::path& folder, bool forget) {
  std::vector<std::filesystem::path> found;
#ifdef _WIN32
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return found;
  }
  constexpr const wchar_t* kValue = L"PendingFileRenameOperations";
  DWORD size = 0;
  std::wstring listed;
  // The first query asks only for the size in bytes and the second reads the value. A failed read
  // leaves the list empty, and the final resize trims it to the size actually read.
  if (::RegQueryValueExW(key, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    listed.resize(size / sizeof(wchar_t));
    if (::RegQueryValueExW(key, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(listed.data()), &size) !=
        ERROR_SUCCESS) {
      listed.clear();
    }
    listed.resize(size / sizeof(wchar_t));
  }
  // Pairs of names, each ended by a zero: the file ("\??\C:\..."), then where it goes (an
  // empty name for "removed").
  std::vector<std::wstring> names;
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = listed.find(L'\0', at);
    names.push_back(listed.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  const std::wstring prefix = L"\\??\\" + folder.wstring();
  std::wstring kept;
  bool changed = false;
  // Only pairs whose target is empty, meaning a removal, and whose source lies under the folder
  // are reported. Every other pair is copied unchanged into kept.
  for (std::size_t i = 0; i + 1 < names.size(); i += 2) {
    if (names[i].empty()) continue;
    if (names[i + 1].empty() && names[i].starts_with(prefix)) {
      found.emplace_back(names[i].substr(4));
      if (forget) {
        changed = true;
        continue;
      }
    }
    kept += names[i] + L'\0' + names[i + 1] + L'\0';
  }
  // The value is rewritten only when forget dropped something. A REG_MULTI_SZ ends with one extra
  // zero after the last name.
  if (changed) {
    kept += L'\0';
    ::RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                     static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
#else
  (void)folder;
  (void)forget;
#endif
  return found;
}

}  // namespace vardune::testing
