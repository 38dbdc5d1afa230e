// `vardune gui`: hands a link to a running desktop window, or becomes the desktop itself (tray
// icon, link listener, hot key, state) and runs the window until Quit.
#pragma once

#include "base/result.h"
#include "base/runtime.h"
#include "command/commands.h"

namespace vardune::gui {

/// The whole life of the `gui` command, on the main thread.
Status run(Runtime& runtime, command::Commands::Gui command);

}  // namespace vardune::gui
