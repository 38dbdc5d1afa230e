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

/// run_tool() for a question whose "no" is an exit status other than 0 ("reg query" of a key that
/// is not there): what the tool says is never shown, since its "no" is an answer, not a failure.
Result<int> ask_tool(const std::string& program, const std::string& name, const std::vector<std::string>& arguments);

}  // namespace vardune::platform
