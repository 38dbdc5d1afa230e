// Start-up chores that run before the command line is looked at.
#pragma once

namespace vardune::cli {

/// Notes which file the program runs from (an update compares it with what the program's path
/// holds then), and deletes what an earlier self-update left next to the running executable (the
/// previous build, unless the running file is one; earlier builds moved aside while they ran;
/// stale download files; see update::left_overs). Every failure (no such file, no permission,
/// file in use, executable path unknown) is ignored silently.
void remove_update_left_overs();

}  // namespace vardune::cli
