/*
 * Starts a program for tests through CreateProcessW, with a command line from
 * windows_command_line, a changed copy of this process's environment, and inheritable handles for
 * its standard streams; wait_windows_process and close_windows_process then work on the process
 * handle it returns. The environment is read, filtered by name without regard to case, extended,
 * and flattened into one wide block. Every handle meant for the child is closed here after
 * CreateProcessW has run, whether or not it succeeded.
 */
#include "support/spawn_windows.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <utility>

#include "base/command_line.h"

namespace vardune::testing {
namespace {

// Converts UTF-8 to UTF-16 in two calls, the first measuring and the second filling; empty input
// returns at once, because a zero length is taken as an error by the first call.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::wstring upper(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  return s;
}

// Names of the environment are case-insensitive on Windows.
std::wstring name_of(const std::wstring& entry) { return upper(entry.substr(0, entry.find(L'=', 1))); }

std::wstring environment_block(const std::vector<std::string>& unset, const std::vector<std::string>& set) {
  std::vector<std::wstring> entries;
  wchar_t* strings = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated strings ended by an empty one, so the walk stops at the
  // first empty string.
  for (const wchar_t* e = strings; *e; e += std::wcslen(e) + 1) entries.emplace_back(e);
  ::FreeEnvironmentStringsW(strings);
  // Names are compared in upper case, so every entry with that name is removed whatever case it
  // was stored in; names starting with '=' keep it, because name_of looks for '=' from the second
  // character.
  auto drop = [&entries](const std::wstring& name) {
    std::erase_if(entries, [&](const std::wstring& e) { return name_of(e) == upper(name); });
  };
  for (const auto& name : unset) drop(wide(name));
  for (const auto& entry : set) {
    const std::wstring w = wide(entry);
    // A set entry replaces an existing one with the same name instead of standing beside it:
    // "path=x" first removes "Path=...".
    drop(name_of(w));
    entries.push_back(w);
  }
  std::wstring block;
  for (const auto& e : entries) block += e + L'\0';
  // Each entry ends in a null and one more null ends the block, as CREATE_UNICODE_ENVIRONMENT
  // requires.
  return block + L'\0';
}

// An empty path opens NUL, which gives empty input or discards output; a real output file is
// created or truncated.
HANDLE open_for_child(const std::filesystem::path& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.empty() ? L"NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write && !path.empty() ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

void* start_windows_process(const std::filesystem::path& binary, const std::vector<std::string>& args,
                            const std::vector<std::string>& unset, const std::vector<std::string>& set,
                            const std::filesystem::path& out, const std::filesystem::path& err, void** input) {
  std::wstring command = wide(windows_command_line(binary.string(), args));
  std::wstring environment = environment_block(unset, set);
  HANDLE in = INVALID_HANDLE_VALUE;
  if (input) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE ours = nullptr;
    // Nothing else is open yet, so returning here leaves nothing behind. Only the reading end
    // stays inheritable; a child that also held the writing end would never see input end.
    if (!::CreatePipe(&in, &ours, &inherit, 0)) return nullptr;
    ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    *input = ours;
  } else {
    in = open_for_child({}, false);
  }
  // A file that fails to open gives INVALID_HANDLE_VALUE, which is passed on as is and skipped
  // when handles are closed.
  HANDLE out_file = open_for_child(out, true);
  HANDLE err_file = open_for_child(err, true);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = in;
  info.hStdOutput = out_file;
  info.hStdError = err_file;
  PROCESS_INFORMATION process{};
  // Under wine a start of a program that is there was refused once in a busy CI run (the test
  // then read as the program failing with no output); a refusal is tried again a few times, and
  // one that stays is written where the program's errors would go, with its code.
  BOOL ok = FALSE;
  DWORD why = 0;
  for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
    // The waits double: 200, 400, then 800 ms before the second, third and fourth attempts.
    if (attempt > 0) ::Sleep(100u << attempt);
    ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                          environment.data(), nullptr, &info, &process);
    if (!ok) why = ::GetLastError();
    // A missing file or path is not retried, because another attempt would fail the same way.
    if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) break;
  }
  if (!ok && err_file != INVALID_HANDLE_VALUE) {
    const std::string text = "could not start " + binary.string() + ": error " + std::to_string(why) + "\n";
    DWORD written = 0;
    ::WriteFile(err_file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  // Once started, the child holds its own copies, so the parent closes its ends in either case.
  for (HANDLE h : {in, out_file, err_file}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (!ok) {
    // The caller's writing end is closed and reset to null, so a failed start leaves nothing for
    // the caller to use.
    if (input) ::CloseHandle(std::exchange(*input, nullptr));
    return nullptr;
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

int wait_windows_process(void* process, unsigned timeout_ms) {
  // A null handle, a failed wait or a time-out all give -1, the same as a program that is still
  // running.
  if (!process || ::WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  return ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
}

void close_windows_process(void* process) {
  if (!process) return;
  // Only a running program is ended, with exit code 137, and then waited for, so the process has
  // finished before its handle is closed.
  if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(process, 137);
    ::WaitForSingleObject(process, INFINITE);
  }
  ::CloseHandle(process);
}

}  // namespace vardune::testing
