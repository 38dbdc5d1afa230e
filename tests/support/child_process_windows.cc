#include "support/child_process.h"

#include <windows.h>

#include <string>

#include <thread>

#include "base/command_line.h"
#include "support/process_run.h"
#include "support/spawn_windows.h"
#include "support/wine.h"

namespace vardune::fake {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Child::out() const { return testing::read_all(out_); }
std::string Child::err() const { return testing::read_all(err_); }

Child::Child(const fs::path& binary, const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const ChildTerminal& terminal)
    : out_(dir / "out"), err_(dir / "err"), program_(binary.filename().string()) {
  fs::create_directories(dir);
  // Tests get no terminals here.
  if (!terminal.device.empty()) {
    status_ = 127;
    return;
  }
  std::vector<std::string> set{"NO_COLOR=1", "HOME=" + dir.string(), "APPDATA=" + (dir / ".config").string()};
  set.insert(set.end(), env.begin(), env.end());
  process_ = testing::start_windows_process(binary, args,
                                            {"VARDUNE_SERVER", "VARDUNE_TOKEN", "NO_COLOR", "HOME", "XDG_CONFIG_HOME"},
                                            set, out_, err_);
  if (!process_) status_ = 127;
}

Child::~Child() { testing::close_windows_process(process_); }

namespace {

// The Linux path of a file that wine shows under `path`, through wine's own export; nothing
// on Windows itself.
std::string unix_path_under_wine(const fs::path& path) {
  using ToUnix = char* (*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  char* unix = to_unix(path.wstring().c_str());
  if (!unix) return {};
  std::string out(unix);
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

// Under wine a program is a Linux process, and SIGINT reaches it as CTRL_C_EVENT, as Ctrl+C
// on its console would. Which Linux process it is shows in /proc: the one named `program`
// whose descriptors hold `output` (its standard output file). A Linux shell sends the signal:
// wine starts Linux programs, but gives no handle to wait on, so the caller waits for the end
// of the child instead.
bool interrupt_under_wine(const std::string& program, const fs::path& output) {
  const std::string out = unix_path_under_wine(output);
  if (out.empty()) return false;
  const std::string script =
      "out=$(realpath \"$1\") || exit 1\n"
      "for d in /proc/[0-9]*; do\n"
      "  first=$(tr '\\0' '\\n' < \"$d/cmdline\" 2>/dev/null | head -n 1)\n"
      "  case \"$first\" in *\\\\\"$2\"|*/\"$2\"|\"$2\") ;; *) continue ;; esac\n"
      "  for f in \"$d\"/fd/*; do\n"
      "    [ \"$(readlink \"$f\")\" = \"$out\" ] && kill -INT \"${d#/proc/}\" && break\n"
      "  done\n"
      "done\n";
  std::wstring command = L"\"Z:\\bin\\sh\" -c " +
                         fs::path(quote_windows_argument(script)).wstring() + L" sh " +
                         fs::path(quote_windows_argument(out)).wstring() + L" " +
                         fs::path(quote_windows_argument(program)).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  if (process.hThread) ::CloseHandle(process.hThread);
  if (process.hProcess) ::CloseHandle(process.hProcess);
  return true;
}

}  // namespace

void Child::interrupt() const {
  if (!process_) return;
  if (testing::under_wine() && interrupt_under_wine(program_, out_)) return;
  // Windows has no way to send Ctrl+C to one process without a console of its own.
  ::TerminateProcess(process_, 130);
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    if (exited()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (status_ < 0) status_ = testing::wait_windows_process(process_, static_cast<unsigned>(timeout.count()));
  return status_;
}

bool Child::exited() {
  if (status_ < 0) status_ = testing::wait_windows_process(process_, 0);
  return status_ >= 0;
}

}  // namespace vardune::fake
