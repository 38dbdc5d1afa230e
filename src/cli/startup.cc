#include "cli/startup.h"

#include <system_error>

#include "platform/paths.h"
#include "update/swap.h"

namespace vardune::cli {

std::filesystem::path previous_executable(const std::filesystem::path& exe) {
  std::filesystem::path old = exe;
  old.replace_extension("old");
  return old;
}

void remove_previous_executable() {
  Result<std::filesystem::path> exe = platform::executable_path();
  if (!exe) return;
  update::remove_left_overs(*exe);
}

}  // namespace vardune::cli
