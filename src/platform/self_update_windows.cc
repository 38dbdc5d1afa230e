#include "platform/self_update.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/command_line.h"

#include "platform/paths.h"
#include "platform/process_windows.h"
#include "platform/terminal.h"
#include "platform/windows_commands.h"

// After <windows.h>, which it needs.
#include <restartmanager.h>

namespace vardune::platform {

namespace {

// An installer that cannot open its package, or is refused, ends within moments; one that
// installs shows its progress for longer than this.
constexpr DWORD kEarlyEndMs = 3000;
// How often the wait drains the build's output while it runs.
constexpr DWORD kPollMs = 20;

// Moves what the pipe holds now into `out`, never waiting for more.
void drain_available(HANDLE pipe, std::string& out) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    char buf[1024];
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) return;
    out.append(buf, n);
    if (out.size() > kMaxVersionOutput) return;
  }
}

// The system's own text for `code`, for the codes that have no portable counterpart (which the
// C library calls "Unknown error"): "{text} (error {code})", or "error {code}" without one.
std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring said(text ? std::wstring_view(text, n) : std::wstring_view());
  if (text) ::LocalFree(text);
  while (!said.empty() && std::wstring_view(L"\r\n .").find(said.back()) != std::wstring_view::npos) said.pop_back();
  const std::string number = "error " + std::to_string(code);
  return said.empty() ? number : narrow(said) + " (" + number + ")";
}

// Why `program` did not start, said for what it is. CreateProcessW names a file that is no
// program it can run (cut short, or not a program at all) with codes that the C library does
// not know ("Unknown error code"), or as a file that is not there while it is.
Error not_started(const std::filesystem::path& program, DWORD code) {
  const std::string sentence = narrow(program.wstring()) + " does not start";
  const std::string number = "error " + std::to_string(code);
  switch (code) {
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_EXE_MARKED_INVALID:
    case ERROR_BAD_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return Error(sentence, Error("it is not a program that this system can run (" + number + ")"));
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      if (::GetFileAttributesW(program.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return Error(sentence, Error("the system finds no program in it (" + number + ")"));
      }
      return Error(sentence, win32_error(code));
    default:
      break;
  }
  Error reason = win32_error(code);
  if (reason.code().category() == std::system_category()) reason = Error(system_text(code));
  return Error(sentence, std::move(reason));
}

DeletionOpen open_for_deletion(const std::filesystem::path& file) {
  Handle opened(::CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (opened) return DeletionOpen::kOpened;
  switch (::GetLastError()) {
    case ERROR_ACCESS_DENIED:
      return DeletionOpen::kDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return DeletionOpen::kSharingViolation;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return DeletionOpen::kMissing;
    default:
      return DeletionOpen::kFailed;
  }
}

std::string holder_text(std::wstring_view name, DWORD pid) {
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  const std::string process = "process " + std::to_string(pid);
  return name.empty() ? process : narrow(name) + " (" + process + ")";
}

template <class Function>
Function library_function(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

// The programs that the restart manager finds holding `file`, other than this one (which may run
// from it, and which the user cannot be asked to quit). Loaded when asked for, from the system
// folder only. Nothing when it finds none or cannot tell (wine's finds none).
std::vector<std::string> holders_of(const std::filesystem::path& file) {
  HMODULE library = ::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) return {};
  auto start = library_function<decltype(&::RmStartSession)>(library, "RmStartSession");
  auto add = library_function<decltype(&::RmRegisterResources)>(library, "RmRegisterResources");
  auto list = library_function<decltype(&::RmGetList)>(library, "RmGetList");
  auto end = library_function<decltype(&::RmEndSession)>(library, "RmEndSession");
  std::vector<RM_PROCESS_INFO> found;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (start && add && list && end && start(&session, 0, key) == ERROR_SUCCESS) {
    const std::wstring name = file.wstring();
    LPCWSTR names[] = {name.c_str()};
    if (add(session, 1, names, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
      // The list may grow between the call that sizes it and the one that fills it.
      for (int attempt = 0; attempt < 4; ++attempt) {
        UINT needed = 0;
        UINT count = static_cast<UINT>(found.size());
        DWORD reasons = 0;
        const DWORD rc = list(session, &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
        if (rc == ERROR_SUCCESS) {
          found.resize(std::min<std::size_t>(count, found.size()));
          break;
        }
        found.clear();
        if (rc != ERROR_MORE_DATA) break;
        found.resize(needed);
      }
    }
    end(session);
  }
  ::FreeLibrary(library);
  std::vector<std::string> holders;
  const DWORD self = ::GetCurrentProcessId();
  for (const RM_PROCESS_INFO& program : found) {
    if (program.Process.dwProcessId == self) continue;
    holders.push_back(holder_text(program.strAppName, program.Process.dwProcessId));
  }
  return holders;
}

struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(const std::filesystem::path& file) {
  Handle opened(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!opened || !::GetFileInformationByHandle(opened.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The file at the program's path when first asked: a rename keeps a file's id, and Windows lets a
// running program's file be renamed, never replaced.
const std::optional<FileId>& running_build_id() {
  static const std::optional<FileId> id = []() -> std::optional<FileId> {
    Result<std::filesystem::path> exe = executable_path();
    if (!exe) return std::nullopt;
    return id_of(*exe);
  }();
  return id;
}

constexpr DWORD kTurnPollMs = 50;

}  // namespace

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

std::optional<Refusal> why_refused(const std::filesystem::path& file, std::error_code ec) {
  // The standard library reads ERROR_SHARING_VIOLATION as "busy" and the C library's rename as
  // "access denied"; the look at the file below tells the cause whichever came.
  const bool system_code = ec.category() == std::system_category();
  const bool refused = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                       ec == std::errc::device_or_resource_busy ||
                       (system_code && (ec.value() == ERROR_ACCESS_DENIED || ec.value() == ERROR_SHARING_VIOLATION ||
                                        ec.value() == ERROR_LOCK_VIOLATION));
  if (!refused) return std::nullopt;
  const DeletionOpen opened = open_for_deletion(file);
  std::vector<std::string> holders;
  if (opened == DeletionOpen::kOpened || opened == DeletionOpen::kSharingViolation) holders = holders_of(file);
  return refusal_from(opened, std::move(holders));
}

void note_running_build() { (void)running_build_id(); }

bool is_running_build(const std::filesystem::path& file) {
  const std::optional<FileId>& running = running_build_id();
  if (!running) return true;
  return id_of(file) == running;
}

bool remove_at_restart(const std::filesystem::path& file) {
  return ::MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

std::string terminal_command(const std::filesystem::path& program, std::string_view arguments) {
  const std::string path = narrow(program.wstring());
  const bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789_.\\/:-") == std::string::npos;
  std::string out = plain ? path : "\"" + path + "\"";
  if (!arguments.empty()) out += " " + std::string(arguments);
  return out;
}

std::string with_more_rights(const std::string& command) {
  return "Run `" + command + "` from an administrator's terminal";
}

UpdateTurn::UpdateTurn(UpdateTurn&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

UpdateTurn::~UpdateTurn() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<UpdateTurn> wait_for_update_turn(const std::filesystem::path& exe, std::chrono::milliseconds patience) {
  // Unshared, and gone once closed: a second opener is refused (a sharing violation, or access
  // denied while the holder's file is being removed) until the holder is done or has ended.
  const std::filesystem::path lock = exe.parent_path() / (L"." + exe.filename().wstring() + L".lock");
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(patience.count());
  for (;;) {
    HANDLE held = ::CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (held != INVALID_HANDLE_VALUE) return UpdateTurn(reinterpret_cast<std::intptr_t>(held));
    const DWORD code = ::GetLastError();
    const bool taken = code == ERROR_SHARING_VIOLATION ||
                       (code == ERROR_ACCESS_DENIED && ::GetFileAttributesW(lock.c_str()) != INVALID_FILE_ATTRIBUTES);
    if (!taken) return Error("Could not create " + narrow(lock.wstring()), win32_error(code));
    if (::GetTickCount64() >= deadline) {
      return Error("Another update of " + narrow(exe.wstring()) + " is under way. Run the update again once it has ended");
    }
    ::Sleep(kTurnPollMs);
  }
}

std::string_view portable_asset() { return "vardune-windows-x64.exe"; }

std::vector<std::string> installed_prefixes() {
  // Taken as it stands: no case folding, no separator clean-up.
  auto program_files = env("ProgramFiles");
  if (!program_files || program_files->empty()) return {};
  return {*program_files};
}

bool updates_through_installer() { return true; }

Status start_installer(const std::string& command_text) {
  // cmd.exe with /c and the text, created without a window and detached (0x08000008). The text
  // reaches cmd raw: it keeps its own quotes around the package's and the program's paths.
  Result<Handle> process = spawn_detached_command_line("cmd", windows::cmd_command_line(command_text));
  if (!process) return std::move(process).error();
  // Not waited for to the end; but an installer that ended at once with a failure did not
  // install anything, and must not be reported as running.
  if (::WaitForSingleObject(process->get(), kEarlyEndMs) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (::GetExitCodeProcess(process->get(), &code) && code != 0) {
      return Error("The installer stopped at once with exit status " + std::to_string(code));
    }
  }
  return {};
}

Result<std::string> version_output(const std::filesystem::path& program, std::chrono::seconds limit) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 1 << 16)) return not_started(program, ::GetLastError());
  Handle ours(read), theirs(write);
  ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul_in = open_nul(GENERIC_READ);
  Handle nul_out = open_nul(GENERIC_WRITE);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nul_in.get();
  info.StartupInfo.hStdOutput = theirs.get();
  info.StartupInfo.hStdError = nul_out.get();
  // These three are all that it inherits.
  HANDLE handles[] = {nul_in.get(), theirs.get(), nul_out.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!nul_in || !nul_out || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return not_started(program, ::GetLastError());
  }
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                   nullptr)) {
    const DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    return not_started(program, code);
  }
  info.lpAttributeList = list;

  // A job that ends, once closed, whatever the build started and left running; it starts
  // suspended so that it cannot start anything before it is in the job.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  const std::wstring application = program.wstring();
  std::wstring command = widen(windows_command_line(program.string(), {"--version"}));
  std::wstring environment = child_environment();
  PROCESS_INFORMATION started{};
  const BOOL ok = ::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                       EXTENDED_STARTUPINFO_PRESENT,
                                   environment.data(), nullptr, &info.StartupInfo, &started);
  const DWORD start_code = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  if (!ok) return not_started(program, start_code);
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  if (job) ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  theirs.reset();
  nul_in.reset();
  nul_out.reset();

  // Drained while it runs, so that it never waits on a full pipe; read until it ends, not until
  // the pipe closes, which a program that it left running could hold open.
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(limit.count()) * 1000;
  std::string out;
  bool ended = false;
  while (out.size() <= kMaxVersionOutput && ::GetTickCount64() < deadline) {
    ended = ::WaitForSingleObject(process.get(), kPollMs) == WAIT_OBJECT_0;
    drain_available(ours.get(), out);
    if (ended) break;
  }
  const bool too_much = out.size() > kMaxVersionOutput;
  if (!ended) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  if (too_much) return Error("--version wrote more than " + std::to_string(kMaxVersionOutput) + " bytes");
  if (!ended) return Error("--version gave no answer within " + std::to_string(limit.count()) + " s");
  if (code != 0) return Error("--version ended with exit status " + std::to_string(code));
  return out;
}

}  // namespace vardune::platform
