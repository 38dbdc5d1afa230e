#include "platform/self_update.h"

#include "platform/process.h"
#include "platform/terminal.h"

namespace vardune::platform {

std::string_view portable_asset() { return "vardune-windows-x64.exe"; }

std::vector<std::string> installed_prefixes() {
  // Taken as it stands: no case folding, no separator clean-up.
  auto program_files = env("ProgramFiles");
  if (!program_files || program_files->empty()) return {};
  return {*program_files};
}

bool updates_through_installer() { return true; }

// cmd.exe with /c and the text, created without a window and detached (0x08000008), not waited for.
Status start_installer(const std::string& command_text) { return spawn_detached({"cmd", "/c", command_text}); }

}  // namespace vardune::platform
