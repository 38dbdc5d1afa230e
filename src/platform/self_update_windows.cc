#include "platform/self_update.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/command_line.h"

#include "platform/process_windows.h"
#include "platform/terminal.h"
#include "platform/windows_commands.h"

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

}  // namespace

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
