// Running the system's own tools (reg.exe, powershell.exe, schtasks.exe) from the Windows
// services of this folder; what they say reaches the console only when they fail.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vardune::platform {

/// Runs `program` with `arguments` and waits, its output kept back unless it fails: its exit
/// status, or "Could not run {name}" with the system's error when it cannot be started.
Result<int> run_tool(const std::string& program, const std::string& name, const std::vector<std::string>& arguments);

}  // namespace vardune::platform
