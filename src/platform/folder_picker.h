// The system's dialog for choosing a folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vardune::platform {

/// Shows a folder dialog titled `title`, opened in `start` when it is given and not empty, and
/// waits for the user. The chosen folder, or nothing when the user cancelled or no dialog could
/// be shown. Blocks: call it from the blocking pool.
std::optional<std::string> pick_folder(std::string_view title, const std::optional<std::string>& start);

}  // namespace vardune::platform
