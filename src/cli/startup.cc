/*
 * Notes the running build, then clears self-update left-overs next to the executable, once its
 * path is found.
 */
#include "cli/startup.h"

#include "platform/paths.h"
#include "platform/self_update.h"
#include "update/swap.h"

namespace vardune::cli {

void remove_update_left_overs() {
  platform::note_running_build();
  Result<std::filesystem::path> exe = platform::executable_path();
  if (!exe) return;
  update::remove_left_overs(*exe);
}

}  // namespace vardune::cli
