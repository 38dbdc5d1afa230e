// The per-user folders of the XDG base-directory rules, for the Linux services that write
// desktop entries and user units.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vardune::platform::xdg {

/// $XDG_CONFIG_HOME, else $HOME/.config; "No config directory" when neither is set.
Result<std::filesystem::path> config_home();
/// $XDG_DATA_HOME, else $HOME/.local/share; "No data directory" when neither is set.
Result<std::filesystem::path> data_home();

/// Writes `text` to `path` in one step (a temporary file renamed over it), creating the
/// missing folders first.
Status write_entry(const std::filesystem::path& path, const std::string& text);

/// Removes `path`. Nothing there is success; a file that stays is an error naming it.
Status remove_entry(const std::filesystem::path& path);

}  // namespace vardune::platform::xdg
