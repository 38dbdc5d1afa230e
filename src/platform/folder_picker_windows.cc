#include "platform/folder_picker.h"

namespace vardune::platform {

// Only the desktop window picks folders, and it is not part of the Windows build yet.
std::optional<std::string> pick_folder(std::string_view, const std::optional<std::string>&) { return std::nullopt; }

}  // namespace vardune::platform
