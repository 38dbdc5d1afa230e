// The swap of a portable copy: the downloaded build takes the running executable's place, the
// previous build is kept beside it, and the program is never left without its executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "platform/self_update.h"

namespace vardune::update {

/// The file operations of the swap and what it asks the system; the real ones by default, a
/// test's to make one fail or to say which file runs.
struct SwapFiles {
  /// Renames `from` to `to`, replacing what `to` names.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  /// A second name for `from` at `to` (a hard link, or a copy where the file system or its
  /// rules refuse the link).
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> keep_copy;
  /// A file that is not there counts as removed.
  std::function<std::error_code(const std::filesystem::path&)> remove;
  /// platform::is_running_build.
  std::function<bool(const std::filesystem::path&)> is_running_build;
  /// platform::why_refused.
  std::function<std::optional<platform::Refusal>(const std::filesystem::path&, std::error_code)> why_refused;
  /// platform::remove_at_restart.
  std::function<bool(const std::filesystem::path&)> remove_at_restart;
  /// Ten characters (digits and lower-case letters) for a name of this run's own.
  std::function<std::string()> unique;
};
SwapFiles real_files();

/// How the running executable gives way to the new build.
enum class SwapWay {
  /// The previous build is kept as `old` first (a second name for the same file), then the new
  /// one is renamed over `exe` in one step: `exe` always names a whole, runnable build, however
  /// the program is interrupted. For systems that let a running program's file be replaced.
  kReplaceInPlace,
  /// `exe` is renamed to `old`, then the new build to `exe` (systems that refuse to replace or
  /// remove a running program's file, but let it be renamed). Between the two, `exe` is missing.
  /// Two updates of one copy must take turns (platform::wait_for_update_turn).
  kMoveAside,
};

/// "No permission to replace {exe}. Run `sudo {exe} update`" (on Windows "Run `{exe} update`
/// from an administrator's terminal") when `ec` is a permission failure (denied, or not
/// permitted); nothing otherwise.
std::optional<Error> no_permission(const std::filesystem::path& exe, std::error_code ec);

/// Puts `fresh` in place of `exe` and keeps the previous build as `old`, which is always the
/// build that `exe` held before (an earlier `old` goes).
///
/// When another update has put its build at `exe` since this program started from it, nothing
/// is changed: "Another update replaced {exe} after this vardune started, so this one changed
/// nothing. Run `{exe} --version` to see its version". An earlier `old` that a program still runs
/// from (Windows refuses to remove it) is moved out of the way under a name of its own
/// (".{old}.{10 characters}", see left_overs) and removed at once where it can be, else asked to
/// go at the machine's next start (platform::remove_at_restart) and removed by a later start or
/// update once nothing runs it.
///
/// When the previous build cannot be kept (or moved aside), `fresh` stays and the error is
/// "Could not keep the previous build as {old}" ("Could not move the previous build {exe} aside
/// to {old}", "Could not move the earlier build {old} out of the way") with the system's error.
/// When `fresh` cannot take its place, `fresh` is removed and the previous build is at `exe`
/// again before the error: "Could not move the new build {fresh} to {exe}" with the system's
/// error. A step that the system refused says why instead: missing rights are no_permission's
/// sentence; a file in use is "{file} is in use by {programs}. Quit it (them) and run the update again"
/// (the programs as the system names them, else "a running vardune" for a file that a program
/// runs from, or "another program").
Status swap_in(const std::filesystem::path& exe, const std::filesystem::path& fresh, const std::filesystem::path& old,
               SwapWay way, const SwapFiles& files = real_files());

/// How long an update waits for its turn to swap while another swaps the same copy (a swap is a
/// few renames; the holder may be asking the system who holds a file).
inline constexpr std::chrono::seconds kSwapTurnPatience{60};

/// How long a download's temporary file may be left before a later start takes it for the
/// remains of a killed download (a download, and the check that runs the new build, are over
/// within two minutes).
inline constexpr std::int64_t kStaleDownloadSeconds = 3600;

/// What a start of the program at `exe`, or an update, removes after an earlier update:
/// - the previous build (`exe` with the extension "old"), unless the running file is itself a
///   previous build or a download ("vardune.old", or "vardune.update" as earlier releases named
///   theirs: after an interrupted update it may be the only build there is, and never deletes
///   itself);
/// - earlier previous builds that were moved out of the way while a program ran from them
///   (".vardune.old.{10 characters}"), whatever their age: one that still runs is refused, and
///   left for later;
/// - the hidden files that downloads into `exe`'s folder go to first (".vardune.update.*.tmp",
///   where a new build is also tried before it takes the program's name), and the second names
///   that the previous build gets before it becomes "vardune.old" (".vardune.old.*.tmp"), last
///   written more than kStaleDownloadSeconds ago, so that an update in progress is left alone.
/// The running file itself is never among them.
struct LeftOvers {
  std::optional<std::filesystem::path> previous_build;
  std::vector<std::filesystem::path> moved_aside;
  std::vector<std::filesystem::path> stale_downloads;
};
LeftOvers left_overs(const std::filesystem::path& exe);

/// Removes what left_overs names, ignoring every failure.
void remove_left_overs(const std::filesystem::path& exe);

}  // namespace vardune::update
