// Starting programs on Windows beyond process.h, for the Windows sources of this folder: from a
// command line that is already one string (cmd.exe reads its own command line by rules of its
// own, which the standard argument quoting does not serve), and through the shell.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/wide_windows.h"

namespace vardune::platform {

/// Starts `program` (a bare name stands for the system's own program, see process.h) with
/// `command_line` as it stands, detached and without a console window (DETACHED_PROCESS |
/// CREATE_NO_WINDOW), its standard streams on NUL and the system folder as its current folder,
/// and returns its process handle without waiting. Fails with "Could not run {program}"
/// and the system's error when it cannot be started.
Result<Handle> spawn_detached_command_line(const std::string& program, const std::string& command_line);

/// This process's environment as a block for CreateProcessW, without the variables that no
/// child gets (VARDUNE_TOKEN).
std::wstring child_environment();

/// NUL opened for `access`, inheritable: a child's standard stream that goes nowhere.
Handle open_nul(DWORD access);

/// For a program that the shell starts (ShellExecute takes no environment of its own, and the
/// program inherits ours): takes the variables that no child gets out of this process's
/// environment for the object's life, and puts them back after. One object at a time in the
/// process; the program reads them through the C library's copy, which stays as it was.
class WithheldFromChildren {
 public:
  WithheldFromChildren();
  ~WithheldFromChildren();
  WithheldFromChildren(const WithheldFromChildren&) = delete;
  WithheldFromChildren& operator=(const WithheldFromChildren&) = delete;

 private:
  std::vector<std::pair<std::wstring, std::wstring>> saved_;
};

}  // namespace vardune::platform
