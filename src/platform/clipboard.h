// The system clipboard.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vardune::platform {

/// Puts `text` on the clipboard. Fails when the machine has no clipboard to offer (here: no
/// WAYLAND_DISPLAY or DISPLAY, or no clipboard tool installed) or the tool refused the text.
Status set_clipboard(std::string_view text);

}  // namespace vardune::platform
