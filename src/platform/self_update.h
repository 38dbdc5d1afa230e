// What the self-update needs to know of this system: the release asset that replaces a portable
// copy, where installed copies live, how the installer is started, how a downloaded build is
// asked for its version before it replaces anything, and what stands in the way when the
// program's files cannot be moved (a program that still runs from one, or missing rights).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

/// Renames `from` to `to`, replacing what `to` names, with the system's own error. On Windows
/// that is the Win32 code: the C library's errno blurs it (a file another program holds open
/// reads there as an I/O error under some runtimes), and why_refused needs the real one.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// Why the system refused to remove, rename or replace one of the program's files.
struct Refusal {
  enum class Cause {
    kNoRights,  ///< this user may not change it
    kInUse,     ///< a program runs from it, or holds it open
  };
  Cause cause = Cause::kInUse;
  /// kInUse: a program runs from the file (rather than only holding it open).
  bool runs = false;
  /// kInUse: the programs that hold it, each as "{name} (process {id})", where the system says.
  std::vector<std::string> holders;

  bool operator==(const Refusal&) const = default;
};

/// Why `ec`, the failure of a step on `file`, happened, when the system refused it; nothing for
/// any other failure (a missing file, a full disk). Here the error says it (denied or not
/// permitted: no rights; busy: in use). Windows says "access denied" alike for missing rights and
/// for a file that a program runs from, and a file that another program holds open reaches here
/// as a permission failure, a busy file or the sharing violation itself: there the file is opened
/// for deletion to tell them apart, and the restart manager is asked which programs hold it.
std::optional<Refusal> why_refused(const std::filesystem::path& file, std::error_code ec);

/// How a file opened for deletion went, where the system's refusal does not say why (Windows):
/// it opened (then what refused the step is a program that runs from it), access was denied
/// (missing rights), another program holds it open without sharing it (a sharing violation),
/// the file is not there, or something else failed.
enum class DeletionOpen { kOpened, kDenied, kSharingViolation, kMissing, kFailed };

/// What why_refused concludes on Windows from that look and the programs that the restart
/// manager named; nothing when the file is not there or the look failed.
std::optional<Refusal> refusal_from(DeletionOpen opened, std::vector<std::string> holders);

/// Notes which file this program runs from. Called at start-up, before anything could have moved
/// it: Windows tells a process only the path it was started from, not the file it runs from.
void note_running_build();

/// Whether `file` is the file this program runs from, whatever its name now (an update may have
/// put another build at the program's path since it started). On Windows the file that the
/// program's path held at note_running_build(), or at the first call when that was never called.
/// True when it cannot be told.
bool is_running_build(const std::filesystem::path& file);

/// Asks the system to remove `file` when the machine next starts: the last resort for a previous
/// build that a program still runs from. Windows does it for an administrator only; elsewhere a
/// running program's file can be removed at once, and nothing is done. False when not done.
bool remove_at_restart(const std::filesystem::path& file);

/// `program` with `arguments` as this system's terminal takes it: the path quoted where it holds
/// a blank or another character that the shell would read (Linux: in single quotes; Windows: in
/// double quotes).
std::string terminal_command(const std::filesystem::path& program, std::string_view arguments);

/// How a user runs `command` with the rights to replace a program that they may not replace:
/// "Run `sudo {command}`"; on Windows "Run `{command}` from an administrator's terminal".
std::string with_more_rights(const std::string& command);

/// Held while an update moves the program's files about, so that two updates of one copy take
/// turns. On Windows, where the swap is three renames, it is a file beside the program that one
/// process at a time can have open, removed when the turn ends or its process does; where the
/// swap is a single rename (Linux), nothing is held.
class UpdateTurn {
 public:
  UpdateTurn() = default;
  UpdateTurn(UpdateTurn&& other) noexcept;
  UpdateTurn& operator=(UpdateTurn&&) = delete;
  UpdateTurn(const UpdateTurn&) = delete;
  ~UpdateTurn();

 private:
  explicit UpdateTurn(std::intptr_t handle) : handle_(handle) {}
  friend Result<UpdateTurn> wait_for_update_turn(const std::filesystem::path&, std::chrono::milliseconds);
  std::intptr_t handle_ = kNone;
  static constexpr std::intptr_t kNone = -1;
};

/// Waits up to `patience` for the turn to update the program at `exe`. Fails with "Another
/// update of {exe} is under way. Run the update again once it has ended" when another holds it
/// all along, or with the system's error when the turn cannot be taken.
Result<UpdateTurn> wait_for_update_turn(const std::filesystem::path& exe, std::chrono::milliseconds patience);

}  // namespace vardune::platform
