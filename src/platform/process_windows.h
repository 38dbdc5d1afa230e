// Starting a program from a command line that is already one string, for the Windows sources
// of this folder: cmd.exe reads its own command line by rules of its own, which the standard
// argument quoting does not serve.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/wide_windows.h"

namespace vardune::platform {

/// Starts the program that `command_line` names, with that command line as it stands, detached
/// and without a console window (DETACHED_PROCESS | CREATE_NO_WINDOW), its standard streams on
/// NUL, and returns its process handle without waiting. Fails with "Could not run {program}"
/// and the system's error when it cannot be started.
Result<Handle> spawn_detached_command_line(const std::string& program, const std::string& command_line);

}  // namespace vardune::platform
