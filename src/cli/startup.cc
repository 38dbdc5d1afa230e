#include "cli/startup.h"

#include <system_error>

#include "platform/paths.h"

namespace vardune::cli {

std::filesystem::path previous_executable(const std::filesystem::path& exe) {
  std::filesystem::path old = exe;
  old.replace_extension("old");
  return old;
}

void remove_previous_executable() {
  Result<std::filesystem::path> exe = platform::executable_path();
  if (!exe) return;
  std::error_code ignored;
  std::filesystem::remove(previous_executable(*exe), ignored);
}

}  // namespace vardune::cli
