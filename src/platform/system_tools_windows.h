// Running the system's own tools (reg.exe, powershell.exe, schtasks.exe) from the Windows
// services of this folder; what they say reaches the console only when they fail.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace vardune::platform {

/// Runs `program` with `arguments` and waits, its output kept back unless it fails: its exit
/// status, or "Could not run {name}" with the system's error when it cannot be started.
Result<int> run_tool(const std::string& program, const std::string& name, const std::vector<std::string>& arguments);

/// run_tool() that keeps what the tool said instead of showing it, for a caller that learns only
/// afterwards whether its failure is one (show_tool_failure()).
Result<ProcessResult> run_tool_quietly(const std::string& program, const std::string& name,
                                       const std::vector<std::string>& arguments);

/// Shows what a failed tool said, as run_tool() does.
void show_tool_failure(const ProcessResult& result);

/// run_tool() for a question whose "no" is an exit status other than 0 ("reg query" of a key that
/// is not there): what the tool says is never shown, since its "no" is an answer, not a failure.
Result<int> ask_tool(const std::string& program, const std::string& name, const std::vector<std::string>& arguments);

}  // namespace vardune::platform
