#include "cli/startup.h"

#include "platform/paths.h"
#include "update/swap.h"

namespace vardune::cli {

void remove_update_left_overs() {
  Result<std::filesystem::path> exe = platform::executable_path();
  if (!exe) return;
  update::remove_left_overs(*exe);
}

}  // namespace vardune::cli
