// build/swap_self: does to its own file what "Update and restart" does before the relaunch: the
// build NEW takes its place through the self-update's swap. Then it prints the path that
// platform::executable_path gives, the one the relaunch and a later launch-at-login entry use.
//   swap_self NEW
#include <cstdio>

#include "platform/paths.h"
#include "platform/self_update.h"
#include "update/release.h"
#include "update/swap.h"

using namespace vardune;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // As the program does at start-up (its clean-up after an earlier update).
  Result<std::filesystem::path> exe = platform::executable_path();
  if (!exe) return 1;
  const update::SwapWay way =
      platform::kRunningExecutableCanBeReplaced ? update::SwapWay::kReplaceInPlace : update::SwapWay::kMoveAside;
  if (Status swapped = update::swap_in(*exe, argv[1], update::beside(*exe, "old"), way); !swapped) {
    std::fprintf(stderr, "%s\n", swapped.error().to_string().c_str());
    return 1;
  }
  Result<std::filesystem::path> relaunch = platform::executable_path();
  if (!relaunch) return 1;
  std::printf("%s\n", relaunch->string().c_str());
  return 0;
}
