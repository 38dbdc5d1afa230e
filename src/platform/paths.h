// Well-known places of the machine: the per-user settings folder, the running executable,
// the temporary folder.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vardune::platform {

/// The folder "vardune" under the user's roaming settings folder: on Linux $XDG_CONFIG_HOME, else
/// $HOME/.config, and "No config directory" when neither variable is set; on Windows %APPDATA%,
/// else the roaming application-data folder the shell records. Creates nothing.
Result<std::filesystem::path> settings_dir();

/// The path the running executable was started from, read at the first call (the program makes
/// it at start-up) and kept: a self-update that later puts a new build there, or moves the
/// running file aside, does not change it.
Result<std::filesystem::path> executable_path();

/// The folder for temporary files.
std::filesystem::path temp_dir();

}  // namespace vardune::platform
