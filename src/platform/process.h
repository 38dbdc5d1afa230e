// Child processes, always from an argument vector: no shell ever sees the arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vardune::platform {

struct ProcessOptions {
  /// Written to the child's standard input, which is then closed; without it the child reads
  /// from /dev/null.
  std::optional<std::string> input;
  /// Capture standard output and standard error; otherwise they are inherited.
  bool capture_output = false;
  /// Standard output and standard error go nowhere (when not captured). For a program that leaves
  /// a child of its own running with them (xclip keeps the selection that way): reading them to
  /// their end would wait for that child.
  bool discard_output = false;
};

struct ProcessResult {
  /// The exit status; -1 when the child was ended by a signal.
  int exit_code = -1;
  std::string out;
  std::string err;
};

/// Starts argv[0] and waits for it. On Linux a name without a folder is looked up in PATH; on
/// Windows it names the system's own program, started from the system folder, never a program
/// of that name beside ours or in the current folder. The child gets our environment less the
/// variables of child_environment.h. Fails with "Could not run {}" (the program) and the system's
/// error when it cannot be started, for instance because it is not installed.
Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// The id of the running process, as the system's process lists show it.
std::uint32_t current_process_id();

/// Starts argv[0] as run_process does (same search, same environment), detached: its own session,
/// standard streams on /dev/null (on Windows NUL, without a console window: CREATE_NO_WINDOW |
/// DETACHED_PROCESS), and does not wait.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace vardune::platform
