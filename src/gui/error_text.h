// How the desktop shows an error: the line the console prints, and the next step under it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vardune::gui {

/// `text`, then `hint` on a line of its own after a full stop, so that the two read as two
/// sentences when the page wraps them; `text` alone without a hint.
std::string with_next_step(std::string text, std::string_view hint);

/// The error as a page or a notice shows it: Error::to_string() with the error's next step
/// (with_next_step).
std::string error_text(const Error& error);

}  // namespace vardune::gui
