// Start-up chores that run before the command line is looked at.
#pragma once

#include <filesystem>

namespace vardune::cli {

/// Where a self-update leaves the previous executable: `exe` with its extension replaced by
/// "old" ("vardune.exe" -> "vardune.old", "vardune" -> "vardune.old").
std::filesystem::path previous_executable(const std::filesystem::path& exe);

/// Deletes what an earlier self-update left next to the running executable (the previous build,
/// unless the running file is one; stale download files; see update::left_overs). Every failure
/// (no such file, no permission, file in use, executable path unknown) is ignored silently.
void remove_previous_executable();

}  // namespace vardune::cli
