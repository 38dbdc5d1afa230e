#include <cwchar>
#include <mutex>
#include <optional>
#include <thread>

#include "base/command_line.h"
#include "platform/child_environment.h"
#include "platform/process.h"
#include "platform/process_windows.h"
#include "platform/wide_windows.h"
#include "platform/windows_commands.h"

namespace vardune::platform {
namespace {

Error start_error(const std::string& program, DWORD code) { return win32_error(code).context("Could not run " + program); }

// Held while the variables that no child gets are out of our environment.
std::mutex withholding;

std::wstring system_folder() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(dir, n) : std::wstring();
}

// The file that `program` is started from when it is named without a folder: the system's own
// program of that name (nothing else is ever started by a bare name). Left to the system's
// search, a copy beside vardune.exe or in the current folder would run instead. Empty for a
// path, which the command line names.
Result<std::wstring> application_of(const std::string& program) {
  const std::wstring folder = system_folder();
  const std::optional<std::string> path = windows::system_program(narrow(folder), program);
  if (!path) return std::wstring();
  // Without the system folder a bare name would be taken from the current folder.
  if (folder.empty()) return start_error(program, ERROR_PATH_NOT_FOUND);
  return widen(*path);
}


// A pipe whose child end is inherited and whose own end is not.
bool make_pipe(Handle& ours, Handle& theirs, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return false;
  ours = Handle(child_reads ? write : read);
  theirs = Handle(child_reads ? read : write);
  ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
  return true;
}

void drain(HANDLE from, std::string& into) {
  char buf[16384];
  DWORD n = 0;
  while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

// Starts `program` with `command` (a whole command line, which names it as the caller wants the
// child to see it) and the given standard handles (null: inherited from us), in `directory`
// (empty: ours). The handles passed are the only ones the child inherits.
Result<PROCESS_INFORMATION> start_command(const std::string& program, std::wstring command, HANDLE in, HANDLE out,
                                          HANDLE err, DWORD flags, const std::wstring& directory = {}) {
  Result<std::wstring> application = application_of(program);
  if (!application) return std::move(application).error();
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in ? in : ::GetStdHandle(STD_INPUT_HANDLE);
  info.StartupInfo.hStdOutput = out ? out : ::GetStdHandle(STD_OUTPUT_HANDLE);
  info.StartupInfo.hStdError = err ? err : ::GetStdHandle(STD_ERROR_HANDLE);
  // Inheriting only the three handles keeps other children's pipe ends out of this child, so
  // each pipe ends when its own child does.
  HANDLE handles[3];
  DWORD count = 0;
  for (HANDLE h : {info.StartupInfo.hStdInput, info.StartupInfo.hStdOutput, info.StartupInfo.hStdError}) {
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen = seen || handles[i] == h;
    DWORD handle_flags = 0;
    if (h && h != INVALID_HANDLE_VALUE && !seen && ::GetHandleInformation(h, &handle_flags)) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      handles[count++] = h;
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  const bool made_list = count > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size);
  const bool have_list = made_list && ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                                  count * sizeof(HANDLE), nullptr, nullptr);
  // Without the list, inheriting would hand the child every inheritable handle we hold
  // (sockets among them): then nothing is started.
  if (count > 0 && !have_list) {
    const DWORD code = ::GetLastError();
    if (made_list) ::DeleteProcThreadAttributeList(list);
    return start_error(program, code);
  }
  if (have_list) {
    info.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring environment = child_environment();
  PROCESS_INFORMATION process{};
  const BOOL ok = ::CreateProcessW(application->empty() ? nullptr : application->c_str(), command.data(), nullptr,
                                   nullptr, count > 0, flags | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                   directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo, &process);
  const DWORD code = ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(list);
  if (!ok) return start_error(program, code);
  return process;
}

Result<PROCESS_INFORMATION> start(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  return start_command(argv[0], widen(windows_command_line(argv[0], {argv.begin() + 1, argv.end()})), in, out, err,
                       flags);
}

}  // namespace

std::wstring child_environment() {
  std::wstring block;
  wchar_t* ours = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = ours; entry && *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    if (withheld_from_children(narrow(text.substr(0, text.find(L'=', 1))), true)) continue;
    block.append(text).push_back(L'\0');
  }
  if (ours) ::FreeEnvironmentStringsW(ours);
  // An empty block is two nulls, the list's end after an empty list.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

Handle open_nul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return Error("Could not run an empty command");
  Handle in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  if (options.input) {
    if (!make_pipe(in_ours, in_theirs, true)) return start_error(argv[0], ::GetLastError());
  } else {
    in_theirs = open_nul(GENERIC_READ);
  }
  if (options.capture_output) {
    if (!make_pipe(out_ours, out_theirs, false) || !make_pipe(err_ours, err_theirs, false))
      return start_error(argv[0], ::GetLastError());
  } else if (options.discard_output) {
    out_theirs = open_nul(GENERIC_WRITE);
    err_theirs = open_nul(GENERIC_WRITE);
  }
  // A child whose output is taken or dropped needs no console: without this, a console program
  // started from the desktop window (which has none) would open a console window of its own.
  const DWORD flags = options.capture_output || options.discard_output ? CREATE_NO_WINDOW : 0;
  auto started = start(argv, in_theirs.get(), out_theirs.get(), err_theirs.get(), flags);
  if (!started) return std::move(started).error();
  Handle process(started->hProcess);
  Handle thread(started->hThread);
  in_theirs.reset();
  out_theirs.reset();
  err_theirs.reset();

  ProcessResult result;
  // Each stream has its own thread, so a child that fills one pipe while we feed or drain
  // another cannot dead-lock us.
  std::thread feeder, err_reader;
  if (options.input) {
    feeder = std::thread([&] {
      const std::string& input = *options.input;
      for (std::size_t done = 0; done < input.size();) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1u << 16));
        if (!::WriteFile(in_ours.get(), input.data() + done, chunk, &n, nullptr)) break;
        done += n;
      }
      in_ours.reset();
    });
  }
  if (options.capture_output) {
    err_reader = std::thread([&] { drain(err_ours.get(), result.err); });
    drain(out_ours.get(), result.out);
  }
  if (err_reader.joinable()) err_reader.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  if (feeder.joinable()) feeder.join();
  DWORD code = 0;
  result.exit_code = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
  return result;
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

WithheldFromChildren::WithheldFromChildren() {
  withholding.lock();
  for (const std::string_view name : kWithheldFromChildren) {
    const std::wstring wide = widen(name);
    const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) continue;
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    if (::SetEnvironmentVariableW(wide.c_str(), nullptr)) saved_.emplace_back(wide, std::move(value));
  }
}

WithheldFromChildren::~WithheldFromChildren() {
  for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  withholding.unlock();
}

Result<Handle> spawn_detached_command_line(const std::string& program, const std::string& command_line) {
  Handle in = open_nul(GENERIC_READ);
  Handle out = open_nul(GENERIC_WRITE);
  // cmd.exe looks for the programs that its command names in its current folder first: there
  // that is the system folder, so that msiexec is the system's own.
  auto started = start_command(program, widen(command_line), in.get(), out.get(), out.get(),
                               DETACHED_PROCESS | CREATE_NO_WINDOW, system_folder());
  if (!started) return std::move(started).error();
  ::CloseHandle(started->hThread);
  return Handle(started->hProcess);
}

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("Could not run an empty command");
  Result<Handle> process =
      spawn_detached_command_line(argv[0], windows_command_line(argv[0], {argv.begin() + 1, argv.end()}));
  if (!process) return std::move(process).error();
  return {};
}

}  // namespace vardune::platform
