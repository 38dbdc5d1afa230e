// What the self-update needs to know of this system: the release asset that replaces a portable
// copy, where installed copies live, how the installer is started, and how a downloaded build is
// asked for its version before it replaces anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vardune::platform {

/// Whether a new build can be renamed over the running program's file (the running program goes
/// on from the file it was started from); where not (Windows), the running file is renamed aside
/// first.
#ifdef _WIN32
inline constexpr bool kRunningExecutableCanBeReplaced = false;
#else
inline constexpr bool kRunningExecutableCanBeReplaced = true;
#endif

/// The release asset that replaces a portable copy here ("vardune-linux-x64";
/// "vardune-windows-x64.exe" on Windows).
std::string_view portable_asset();

/// The beginnings of executable paths that belong to an installed copy: on Windows the value of
/// "ProgramFiles" (when set, not empty and valid Unicode; compared byte for byte); here the
/// package managers' folders "/usr/" and "/opt/", or the folders listed in
/// VARDUNE_PACKAGE_PREFIXES (separated by ":") when it is set and not empty.
std::vector<std::string> installed_prefixes();

/// Installed copies update through an installer that this program starts (Windows); here they
/// belong to the package manager, which the program must leave them to.
bool updates_through_installer();

/// Runs `command_text` through the command interpreter, detached and without a window, and
/// returns without waiting for it to end. Fails with the system's error when it cannot be
/// started, when it ends within moments with a failure status (an installer that could not open
/// its package), and always where there is no installer to start.
Status start_installer(const std::string& command_text);

/// The most that a build may write in answer to `--version`.
inline constexpr std::size_t kMaxVersionOutput = 4096;

/// What the program at `program` writes to its standard output when it is run with the single
/// argument "--version": started from an argument vector, standard input and standard error on
/// the null device, none of this process's descriptors or handles, the environment without
/// VARDUNE_TOKEN, no console window. It may take `limit`; after that it is ended (with what it
/// started in the meantime, where the system allows). Fails with "{program} does not start" and
/// the system's reason (on Windows said for what it is: a file that is no program it can run, a
/// file that is gone), "--version gave no answer within {limit} s", "--version ended with exit
/// status {n}" (or "with signal {n}"), "--version wrote more than 4096 bytes".
Result<std::string> version_output(const std::filesystem::path& program, std::chrono::seconds limit);

}  // namespace vardune::platform
