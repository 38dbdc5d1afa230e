// Start-up chores that run before the command line is looked at.
#pragma once

namespace vardune::cli {

/// Deletes what an earlier self-update left next to the running executable (the previous build,
/// unless the running file is one; stale download files; see update::left_overs). Every failure
/// (no such file, no permission, file in use, executable path unknown) is ignored silently.
void remove_update_left_overs();

}  // namespace vardune::cli
