#include "platform/self_update.h"

#include <string>

#include "platform/process_windows.h"
#include "platform/terminal.h"
#include "platform/windows_commands.h"

namespace vardune::platform {

namespace {

// An installer that cannot open its package, or is refused, ends within moments; one that
// installs shows its progress for longer than this.
constexpr DWORD kEarlyEndMs = 3000;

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

}  // namespace vardune::platform
