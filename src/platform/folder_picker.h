// The system's dialog for choosing a folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::platform {

/// Shows a folder dialog titled `title`, opened in `start` when it is given and not empty, and
/// waits for the user. The chosen folder, or nothing when the user cancelled. An error when no
/// dialog could be shown: "No folder picker is installed (zenity or kdialog)" on Linux when
/// neither program is there, "The folder picker could not be shown" when one is there but
/// failed. Blocks: call it from the blocking pool.
Result<std::optional<std::string>> pick_folder(std::string_view title, const std::optional<std::string>& start);

}  // namespace vardune::platform
